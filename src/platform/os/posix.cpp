// The POSIX layer: descriptors, folder listings, whole transfers and
// replacing a file through a temporary.
#include "platform/os/posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kx::posix {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  const int fd = release();
  return ::close(fd) == 0 ? 0 : errno;
}

int OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one: those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return errno;
    if (opened != fd) {
      const int err = ::dup2(opened, fd) < 0 ? errno : 0;
      ::close(opened);
      if (err != 0) return err;
    }
  }
  return 0;
}

void NameLocalTimeZone() {
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
}

std::string ErrorText(int err) {
  if (err == kNotRegularFile) return "not a regular file";
  return std::strerror(err);
}

int CheckRegular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

int KeepIfRegular(Fd& opened) {
  if (!opened) return errno == ENXIO ? kNotRegularFile : errno;
  const int err = CheckRegular(opened.get());
  if (err != 0) opened.reset();
  return err;
}

int OpenRegular(int folderFd, const std::string& path, int flags, mode_t mode, Fd& out) {
  out.reset(::openat(folderFd, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  return KeepIfRegular(out);
}

FolderEntries::FolderEntries(const std::string& path) {
  dir_ = ::opendir(path.c_str());
  if (dir_ == nullptr) error_ = errno;
}

FolderEntries::FolderEntries(const Fd& folder) {
  // fdopendir takes the descriptor it is given: list through a copy, which
  // shares the folder's read position, so start from the first entry.
  const int copy = ::dup(folder.get());
  if (copy < 0) {
    error_ = errno;
    return;
  }
  dir_ = ::fdopendir(copy);
  if (dir_ == nullptr) {
    error_ = errno;
    ::close(copy);
    return;
  }
  ::rewinddir(dir_);
}

FolderEntries::~FolderEntries() {
  if (dir_ != nullptr) ::closedir(dir_);
}

void FolderEntries::Next(FolderEntry& entry, bool& done) {
  while (dir_ != nullptr) {
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      error_ = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entry = {name, e->d_type};
    return;
  }
  done = true;
}

namespace {

// Moves all of `size` bytes with `step`, which returns what one call moved
// (or -1 with errno); `zero` is what a call that moves nothing reports.
template <typename Step>
int Whole(std::size_t size, int zero, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return zero;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  return Whole(size, ENOSPC, [&](std::size_t done) { return ::write(fd, p + done, size - done); });
}

int WriteAllAt(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* p = static_cast<const char*>(data);
  return Whole(size, ENOSPC, [&](std::size_t done) {
    return ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
  });
}

int ReadExact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  return Whole(size, kEarlyEnd,
               [&](std::size_t done) { return ::read(fd, p + done, size - done); });
}

int ReadExactAt(int fd, void* data, std::size_t size, off_t offset) {
  auto* p = static_cast<char*>(data);
  return Whole(size, kEarlyEnd, [&](std::size_t done) {
    return ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
  });
}

int ReadSome(int fd, void* data, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool TrustedLink(const struct stat& link) { return link.st_uid == ::geteuid() || link.st_uid == 0; }

bool SameFile(const std::string& a, const std::string& b, Links links) {
  auto examine = links == Links::Follow ? ::stat : ::lstat;
  struct stat sa {
  }, sb{};
  return examine(a.c_str(), &sa) == 0 && examine(b.c_str(), &sb) == 0 && SameFile(sa, sb);
}

std::string ParentFolder(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

int SyncFolder(const std::string& path, int folderFd) {
  const Fd dir(::openat(folderFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

int SyncParentFolder(const std::string& path, int folderFd) {
  return SyncFolder(ParentFolder(path), folderFd);
}

int DropFromPageCache(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  constexpr unsigned kWriteOut =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd.get(), 0, 0, kWriteOut) != 0) return errno;
  static_cast<void>(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED));
  return 0;
}

namespace {

constexpr std::size_t kTempStemBytes = 180;  // leaves room for the mark and the slot
constexpr int kTempSlots = 100;              // live writers of one target at most
constexpr int kCreateTries = 200;            // slots taken, and creations lost to a sweep

// What looking at one temporary's slot found.
enum class Slot { Free, Kept, Removed };

// Whether `name` in the folder still leads to the file `held` describes.
bool NameLeadsTo(int folderFd, const std::string& name, const struct stat& held) {
  struct stat named {};
  return ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(held, named);
}

// Whether a file under a temporary's name can be one this program made: a
// regular file of the running user with no other name (a writer creates
// its temporary itself, and nothing links it elsewhere).
bool CouldBeOwnTemporary(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Removes the temporary `name` when it can be this program's own and no
// writer alive holds its lock. The lock is taken on the file open under the
// name, and the name is checked to still lead to that file before it goes,
// so a writer that made a new temporary there meanwhile keeps it.
Slot RemoveIfStale(int folderFd, const std::string& name) {
  const Fd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Slot::Free : Slot::Kept;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !CouldBeOwnTemporary(held)) return Slot::Kept;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Slot::Kept;  // live, or no locks here
  if (!NameLeadsTo(folderFd, name, held)) return Slot::Kept;
  return ::unlinkat(folderFd, name.c_str(), 0) == 0 ? Slot::Removed : Slot::Kept;
}

// Removes the stale temporaries of the slots before the first free one.
void RemoveStaleTemporaries(int folderFd, const std::string& base) {
  for (int slot = 0; slot < kTempSlots; ++slot) {
    if (RemoveIfStale(folderFd, base + std::to_string(slot)) == Slot::Free) return;
  }
}

// Locks the temporary just made as `name` on `fd`: false when a sweep of
// another writer took the lock first, or removed the name, before it was
// held. A file system without locks leaves the temporary unlocked.
bool LockNewTemporary(int folderFd, const std::string& name, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat held {};
  return ::fstat(fd, &held) == 0 && NameLeadsTo(folderFd, name, held);
}

// The part of a target's path up to its folder's last '/' ("" for a bare
// name).
std::string FolderPart(const std::string& target) {
  const auto slash = target.rfind('/');
  return slash == std::string::npos ? "" : target.substr(0, slash + 1);
}

// The name of a target's temporaries up to the slot number.
std::string TempBase(const std::string& target, std::string_view prefix) {
  const std::string folderPart = FolderPart(target);
  std::string base = folderPart + std::string(prefix);
  if (prefix.empty()) {
    const std::string_view name = std::string_view(target).substr(folderPart.size());
    base += "." + std::string(name.substr(0, kTempStemBytes));
  }
  // Every temporary's name holds the mark, right before its slot number: no
  // file a user names himself is taken for one.
  if (!std::string_view(base).ends_with(kTempMark)) base += kTempMark;
  return base;
}

}  // namespace

Replacement::Replacement(std::string target, const ReplaceOptions& options)
    : target_(std::move(target)), options_(options) {
  const std::string base = TempBase(target_, options_.tempPrefix);
  RemoveStaleTemporaries(options_.folderFd, base);
  const mode_t mode = options_.mode ? 0600 : 0666;
  int err = EEXIST;
  for (int slot = 0, tries = 0; slot < kTempSlots && tries < kCreateTries; ++tries) {
    temp_ = base + std::to_string(slot);
    fd_.reset(::openat(options_.folderFd, temp_.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd_) {
      err = errno;
      if (err != EEXIST) break;
      ++slot;  // a live writer's
      continue;
    }
    if (!LockNewTemporary(options_.folderFd, temp_, fd_.get())) {
      fd_.reset();  // lost to a sweep before it was locked: the slot again
      err = EEXIST;
      continue;
    }
    lock_.reset(::dup(fd_.get()));
    err = lock_ ? 0 : errno;
    if (err != 0) {
      fd_.reset();
      ::unlinkat(options_.folderFd, temp_.c_str(), 0);
    }
    break;
  }
  if (err != 0) {
    created_ = {err, ReplaceStep::Create};
    return;
  }
  pending_ = true;
}

ReplaceResult Replacement::Commit() {
  if (!pending_) return created_.ok() ? ReplaceResult{EBADF, ReplaceStep::Finish} : created_;
  auto fail = [&](int err, ReplaceStep step) {
    Abandon();
    return ReplaceResult{err, step};
  };
  // A file system that keeps no modes (FAT) refuses the change; the file is
  // no worse for it.
  if (options_.owner) (void)::fchown(fd_.get(), options_.owner->uid, options_.owner->gid);
  if (options_.mode) (void)::fchmod(fd_.get(), *options_.mode);
  if (options_.sync != Sync::None && ::fsync(fd_.get()) != 0)
    return fail(errno, ReplaceStep::Finish);
  // The lock stays on lock_ through the rename: a sweep never takes the
  // temporary between the close and the rename.
  if (const int err = fd_.Close(); err != 0) return fail(err, ReplaceStep::Finish);
  // The replaced file is held open across the rename, so that freeing its
  // blocks (on a file system mounted with discard, a wait for the device)
  // happens when `replaced` closes, after the rename, and not inside it
  // while the folder is locked against every other rename there.
  const Fd replaced(::openat(options_.folderFd, target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::renameat(options_.folderFd, temp_.c_str(), options_.folderFd, target_.c_str()) != 0)
    return fail(errno, ReplaceStep::Rename);
  pending_ = false;
  lock_.reset();
  if (options_.sync == Sync::FileAndFolder) (void)SyncParentFolder(target_, options_.folderFd);
  return {};
}

void Replacement::Abandon() {
  if (!pending_) return;
  pending_ = false;
  fd_.reset();
  ::unlinkat(options_.folderFd, temp_.c_str(), 0);  // still locked: no sweep races it
  lock_.reset();
}

NewFile::NewFile(std::string target, const NewFileOptions& options)
    : target_(std::move(target)), options_(options) {
  const std::string folder = FolderPart(target_);
  fd_.reset(::openat(options_.folderFd, folder.empty() ? "." : folder.c_str(),
                     O_TMPFILE | O_RDWR | O_CLOEXEC, options_.mode ? *options_.mode : 0666));
  if (fd_) return;
  const int err = errno;
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
    created_ = {err, ReplaceStep::Create};
    return;
  }
  // No unnamed files here (or a kernel without them): a named temporary.
  named_.emplace(target_, ReplaceOptions{.folderFd = options_.folderFd,
                                         .mode = options_.mode,
                                         .sync = Sync::None,
                                         .owner = options_.owner});
}

// Gives the unnamed file the name `name`: through the descriptor itself
// where the kernel allows it, else through its /proc link.
int NewFile::Link(const std::string& name) const {
  if (::linkat(fd_.get(), "", options_.folderFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (::linkat(AT_FDCWD, self.c_str(), options_.folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  return errno;
}

// Links the file under a free temporary name beside the target and renames
// it over the target. Taken slots are passed over; when the first is taken,
// the stale temporaries of killed writers are removed first, by the rule a
// Replacement removes them.
ReplaceResult NewFile::PutOver(Fd& replaced) {
  const std::string base = TempBase(target_, {});
  std::string temp;
  int err = EEXIST;
  bool swept = false;
  for (int slot = 0; slot < kTempSlots && err == EEXIST; ++slot) {
    temp = base + std::to_string(slot);
    err = Link(temp);
    if (err == EEXIST && !swept) {
      swept = true;
      RemoveStaleTemporaries(options_.folderFd, base);
      slot = -1;
    }
  }
  if (err != 0) return {err, ReplaceStep::Rename};
  // The replaced file is held open across the rename, so that freeing its
  // blocks happens when `replaced` closes, after the rename, and not inside
  // it while the folder is locked against every other change there.
  replaced.reset(::openat(options_.folderFd, target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::renameat(options_.folderFd, temp.c_str(), options_.folderFd, target_.c_str()) != 0) {
    err = errno;
    ::unlinkat(options_.folderFd, temp.c_str(), 0);
    return {err, ReplaceStep::Rename};
  }
  return {};
}

void NewFile::Finish() {
  if (named_ || !fd_ || finished_) return;
  finished_ = true;
  if (options_.owner) (void)::fchown(fd_.get(), options_.owner->uid, options_.owner->gid);
  // The creation gave the mode less the umask; a change of owner may clear
  // the set-user and set-group bits.
  const mode_t mode = options_.mode.value_or(0);
  const bool exact = options_.umask && (mode & (*options_.umask | 07000)) == 0;
  if (options_.mode && !exact) (void)::fchmod(fd_.get(), mode);
}

ReplaceResult NewFile::Commit(Fd* keepReplaced) {
  if (named_) return named_->Commit();
  if (!fd_) return created_.ok() ? ReplaceResult{EBADF, ReplaceStep::Finish} : created_;
  Finish();
  ReplaceResult placed;
  Fd replaced;
  if (options_.replaces) {
    placed = PutOver(replaced);
    if (keepReplaced != nullptr) *keepReplaced = std::move(replaced);
  } else if (const int err = Link(target_); err != 0) {
    placed = {err, ReplaceStep::Rename};
  }
  const int closed = fd_.Close();
  if (placed.ok() && closed != 0) {
    // A write error that shows only now: the file is not what was written.
    if (!options_.replaces) ::unlinkat(options_.folderFd, target_.c_str(), 0);
    placed = {closed, ReplaceStep::Finish};
  }
  return placed;
}

void NewFile::Abandon() {
  if (named_) {
    named_->Abandon();
  } else {
    fd_.reset();
  }
}

mode_t CurrentUmask() {
  const Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  std::size_t got = 0;
  if (fd && ReadSome(fd.get(), buf, sizeof buf - 1, got) == 0) {
    const std::string_view status(buf, got);
    const auto at = status.find("Umask:\t");
    if (at != std::string_view::npos)
      return static_cast<mode_t>(std::strtoul(buf + at + 7, nullptr, 8)) & 0777;
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

ReplaceResult ReplaceThroughTemp(const std::string& target, const ReplaceOptions& options,
                                 const std::function<int(int fd)>& write) {
  Replacement r(target, options);
  if (!r.created().ok()) return r.created();
  if (const int err = write(r.fd()); err != 0) return {err, ReplaceStep::Write};
  return r.Commit();
}

std::size_t RemoveStaleTemporariesIn(const std::string& folder) {
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  std::vector<std::string> candidates;
  for (const FolderEntry& e : FolderEntries(dir)) {
    const std::size_t mark = e.name.rfind(kTempMark);
    if (mark == std::string_view::npos) continue;
    const std::string_view slot = e.name.substr(mark + kTempMark.size());
    if (!slot.empty() && slot.size() <= 3 &&
        std::all_of(slot.begin(), slot.end(), [](char c) { return c >= '0' && c <= '9'; }))
      candidates.emplace_back(e.name);
  }
  std::size_t removed = 0;
  for (const std::string& name : candidates)
    removed += RemoveIfStale(dir.get(), name) == Slot::Removed ? 1 : 0;
  return removed;
}

}  // namespace kx::posix
