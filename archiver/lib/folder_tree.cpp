#include "lib/folder_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/commands.h"

namespace kx::zip {

Result<FolderTree::Found> FolderTree::Resolve(const std::vector<std::string>& parts) {
  std::string key;
  for (const auto& part : parts) {
    const std::string childKey = key + "/" + part;
    if (!folders_.count(childKey)) {
      auto fd = Open(folders_.at(key), part);
      if (!fd) return fd.failure();
      folders_.emplace(childKey, Folder{std::move(*fd)});
    }
    key = childKey;
  }
  return Found{folders_.at(key).fd.get(), key};
}

// Finds or makes the folder `part` in `parent` and opens it, through a
// trusted link.
Result<posix::Fd> FolderTree::Open(Folder& parent, const std::string& part) {
  std::string actual;
  if (auto hit = Match(parent, part)) {
    actual = *hit;
  } else {
    actual = part;
    if (::mkdirat(parent.fd.get(), actual.c_str(), 0777) != 0 && errno != EEXIST)
      return Failure{"cannot make the folder " + ShownHost(part) + ": " + std::strerror(errno)};
    Note(parent, actual);
  }
  const std::string shown = ShownHost(actual);
  struct stat st {};
  if (::fstatat(parent.fd.get(), actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Failure{"cannot examine " + shown + ": " + std::strerror(errno)};
  const bool link = S_ISLNK(st.st_mode);
  if (link && !posix::TrustedLink(st))
    return Failure{"refused: " + shown + " is a link owned by another user"};
  posix::Fd fd(::openat(parent.fd.get(), actual.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (fd) return fd;
  const int err = errno;
  if (link && err == ENOENT) return Failure{"refused: " + shown + " is a link that leads nowhere"};
  if (err == ELOOP) return Failure{"refused: " + shown + ": link loop"};
  if (err == ENOTDIR) return Failure{"refused: " + shown + " is not a folder"};
  return Failure{"cannot open the folder " + shown + ": " + std::strerror(err)};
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
  f.upper.emplace(UpperAscii(host), host);
}

std::optional<std::string> FolderTree::Match(Folder& f, const std::string& host) {
  Load(f);
  if (f.exact.count(host)) return host;
  const auto it = f.upper.find(UpperAscii(host));
  if (it != f.upper.end()) return it->second;
  return std::nullopt;
}

}  // namespace kx::zip
