#include "lib/folder_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/commands.h"
#include "platform/cp437.h"

namespace kx::zip {

Result<FolderTree::Found> FolderTree::Resolve(const std::vector<std::string>& parts) {
  std::string key;
  for (const auto& part : parts) {
    const std::string childKey = key + "/" + UpperAscii(part);
    if (!folders_.count(childKey)) {
      auto fd = Open(folders_.at(key), part);
      if (!fd) return fd.failure();
      folders_.emplace(childKey, Folder{std::move(*fd)});
    }
    key = childKey;
  }
  return Found{folders_.at(key).fd.get(), key};
}

// Finds or makes the folder `part` in `parent` and opens it.
Result<posix::Fd> FolderTree::Open(Folder& parent, const std::string& part) {
  std::string actual;
  if (auto hit = Match(parent, part)) {
    actual = *hit;
  } else {
    actual = Cp437NameToUtf8(part);
    if (::mkdirat(parent.fd.get(), actual.c_str(), 0777) != 0 && errno != EEXIST)
      return Failure{"cannot make the folder " + Shown(part) + ": " + std::strerror(errno)};
    Note(parent, actual);
  }
  struct stat st {};
  if (::fstatat(parent.fd.get(), actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Failure{"cannot examine " + actual + ": " + std::strerror(errno)};
  if (S_ISLNK(st.st_mode))
    return Failure{"refused: the path goes through a symbolic link (" + actual + ")"};
  if (!S_ISDIR(st.st_mode)) return Failure{"refused: " + actual + " is not a folder"};
  posix::Fd fd(
      ::openat(parent.fd.get(), actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Failure{"cannot open the folder " + actual + ": " + std::strerror(errno)};
  return fd;
}

// Reads a folder's names once, when it is first searched (a folder that
// cannot be listed matches nothing).
void FolderTree::Load(Folder& f) {
  if (f.loaded) return;
  f.loaded = true;
  std::vector<std::string> names;
  posix::FolderEntries entries(f.fd);
  for (const posix::FolderEntry& e : entries) names.emplace_back(e.name);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) Note(f, n);
}

void FolderTree::Note(Folder& f, const std::string& host) {
  f.exact.insert(host);
  f.upper.emplace(UpperAscii(Utf8ToCp437(host)), host);
}

std::optional<std::string> FolderTree::Match(Folder& f, const std::string& cp437) {
  Load(f);
  const std::string host = Cp437NameToUtf8(cp437);
  if (f.exact.count(host)) return host;
  const auto it = f.upper.find(UpperAscii(cp437));
  if (it != f.upper.end()) return it->second;
  return std::nullopt;
}

}  // namespace kx::zip
