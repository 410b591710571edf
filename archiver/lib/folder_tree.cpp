#include "lib/folder_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/commands.h"
#include "platform/os/run_error.h"

namespace kx::zip {

namespace {

bool Missing(const DosFailure& f) {
  return f.error == DosError::FileNotFound || f.error == DosError::PathNotFound;
}

// Why a destination cannot be opened or made, as its message says it.
std::string DestinationProblem(const DosFailure& f) {
  switch (f.error) {
    case DosError::FileNotFound:
    case DosError::PathNotFound:
    case DosError::PathFileAccessError:
      return "cannot make the destination: a file is in the way";
    case DosError::DeviceUnavailable:
      return "destination not found: no such drive";
    case DosError::DiskNotReady:
      return "destination not found: no medium in the drive";
    case DosError::DiskMediaError:
      return "destination not found: the medium is not formatted";
    case DosError::BadFileName:
      return "destination not found: bad name";
    default:
      return "cannot make the destination: " + ShownHost(f.detail);
  }
}

// Makes the folders of `full` (an absolute DOS path) that are missing, from
// the drive's root down; the failure that stopped it, if any.
std::optional<DosFailure> MakeFolders(const Dos& dos, const std::string& full) {
  for (std::size_t at = full.find('\\', 3);; at = full.find('\\', at + 1)) {
    const std::string prefix = full.substr(0, at);
    if (const HostPathLookup there = dos.LookUpHostPath(prefix, Lookup::Existing); !there) {
      if (!Missing(*there.failure)) return there.failure;
      // The new name comes in capitals.
      const HostPathLookup made = dos.LookUpHostPath(prefix, Lookup::NewName);
      if (!made) return made.failure;
      if (::mkdir(made.host.c_str(), 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        return DosFailure{DosErrorForErrno(err, ErrnoUse::MakeDir),
                          prefix + ": " + std::strerror(err), err};
      }
    }
    if (at == std::string::npos) return std::nullopt;
  }
}

}  // namespace

Result<KeptOutFolder> FindKeptOutFolder(const Dos& dos, const std::string& dosPath) {
  const HostPathLookup found = dos.LookUpHostPath(dosPath, Lookup::Existing);
  if (found) {
    // Shown in capitals, as DOS names it, whatever the spelling given (a
    // path that resolves has a valid full form).
    KeptOutFolder k{{}, Shown(UpperAscii(dos.FullDosPath(dosPath)))};
    if (::stat(found.host.c_str(), &k.st) == 0 && S_ISDIR(k.st.st_mode)) return k;
  }
  return Failure{Shown(dosPath) + ": the folder to keep out of is not found",
                 found ? 0 : found.failure->err};
}

Result<posix::Fd> OpenDestination(const Dos& dos, const std::string& dosPath) {
  std::string full = dosPath;
  try {
    full = dos.FullDosPath(dosPath);
  } catch (const RunError& e) {  // a name DOS refuses
    return Failure{Shown(full) + ": " + DestinationProblem(DosFailure{e.error, e.what(), 0})};
  }
  HostPathLookup found = dos.LookUpHostPath(full, Lookup::Existing);
  if (!found && Missing(*found.failure)) {
    if (auto stopped = MakeFolders(dos, full)) {
      found.failure = std::move(stopped);
    } else {
      found = dos.LookUpHostPath(full, Lookup::Existing);
    }
  }
  if (!found) {
    return Failure{Shown(full) + ": " + DestinationProblem(*found.failure), found.failure->err};
  }
  const std::string& host = found.host;
  posix::Fd fd(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ENOTDIR) return Failure{Shown(full) + ": the destination is not a folder"};
  return ErrnoFailure(Shown(full) + ": cannot open the destination: ", errno);
}

FolderTree::FolderTree(posix::Fd root, std::vector<KeptOutFolder> keepOut)
    : keepOut_(std::move(keepOut)) {
  const KeptOutFolder* in = Holding(root.get());
  folders_.emplace("", Folder{std::move(root), in});
}

Result<FolderTree::Found> FolderTree::Resolve(const std::vector<std::string>& parts) {
  std::string key;
  for (const auto& part : parts) {
    const std::string childKey = key + "/" + part;
    if (!folders_.count(childKey)) {
      Folder& parent = folders_.at(key);
      if (parent.keptOut != nullptr) return Refusal(parent.keptOut);
      auto opened = Open(parent, part);
      if (!opened) return opened.failure();
      const KeptOutFolder* in = Holding(opened->fd.get());
      Folder& child = folders_.emplace(childKey, Folder{std::move(opened->fd), in}).first->second;
      // A folder just made holds nothing: there is no listing to read.
      child.made = child.loaded = opened->made;
    }
    key = childKey;
  }
  const Folder& folder = folders_.at(key);
  if (folder.keptOut != nullptr) return Refusal(folder.keptOut);
  return Found{folder.fd.get(), key, folder.made};
}

bool FolderTree::HasFolder(const std::string& key, const std::string& host) const {
  const auto it = folders_.find(key);
  return it != folders_.end() && it->second.exact.count(host) > 0;
}

std::optional<Failure> FolderTree::KeptOut(int fd) const {
  if (const KeptOutFolder* k = Holding(fd)) return Refusal(k);
  return std::nullopt;
}

// Where the folder really lies decides, whatever name or link led to it:
// the folder and each one above it, up to the host's root (its own
// parent), are compared with the kept-out folders.
const KeptOutFolder* FolderTree::Holding(int fd) const {
  if (keepOut_.empty()) return nullptr;
  posix::Fd here(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!here || ::fstat(here.get(), &st) != 0) return &unplaced_;
  for (;;) {
    for (const KeptOutFolder& k : keepOut_) {
      if (posix::SameFile(st, k.st)) return &k;
    }
    posix::Fd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat upSt {};
    if (!up || ::fstat(up.get(), &upSt) != 0) return &unplaced_;
    if (posix::SameFile(upSt, st)) return nullptr;
    here = std::move(up);
    st = upSt;
  }
}

Failure FolderTree::Refusal(const KeptOutFolder* k) const {
  if (k == &unplaced_) return Failure{"refused: cannot tell whether it lies in a kept-out folder"};
  return Failure{"refused: " + k->shown + " is kept out"};
}

// Finds or makes the folder `part` in `parent` and opens it, through a
// trusted link. A folder is opened without following a link, so that the
// descriptor is the folder itself; only when a link stands there is it
// examined and, if trusted, followed.
Result<FolderTree::Opened> FolderTree::Open(Folder& parent, const std::string& part) {
  std::string actual;
  bool made = false;
  if (auto hit = Match(parent, part)) {
    actual = *hit;
  } else {
    actual = part;
    made = ::mkdirat(parent.fd.get(), actual.c_str(), 0777) == 0;
    if (!made && errno != EEXIST)
      return ErrnoFailure("cannot make the folder " + ShownHost(part) + ": ", errno);
    Note(parent, actual);
  }
  posix::Fd fd(
      ::openat(parent.fd.get(), actual.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (fd) return Opened{std::move(fd), made};
  const int err = errno;
  if (err != ELOOP && err != ENOTDIR)
    return ErrnoFailure("cannot open the folder " + ShownHost(actual) + ": ", err);
  auto through = OpenThroughLink(parent.fd.get(), actual);
  if (!through) return through.failure();
  return Opened{std::move(*through), false};
}

// Opens the folder `actual` in `parentFd` where something other than a
// folder stands: through a trusted link, else the reason it is refused.
Result<posix::Fd> FolderTree::OpenThroughLink(int parentFd, const std::string& actual) {
  const std::string shown = ShownHost(actual);
  struct stat st {};
  if (::fstatat(parentFd, actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return ErrnoFailure("cannot examine " + shown + ": ", errno);
  if (!S_ISLNK(st.st_mode)) return Failure{"refused: " + shown + " is not a folder"};
  if (!posix::TrustedLink(st))
    return Failure{"refused: " + shown + " is a link owned by another user"};
  posix::Fd fd(::openat(parentFd, actual.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) return fd;
  const int err = errno;
  if (err == ENOENT) return Failure{"refused: " + shown + " is a link that leads nowhere"};
  if (err == ELOOP) return Failure{"refused: " + shown + ": link loop"};
  if (err == ENOTDIR) return Failure{"refused: " + shown + " is not a folder"};
  return ErrnoFailure("cannot open the folder " + shown + ": ", err);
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
