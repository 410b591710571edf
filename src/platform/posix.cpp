// The POSIX layer: descriptors, folder listings, whole transfers and
// replacing a file through a temporary.
#include "platform/posix.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace kx::posix {

// Closes the held descriptor before taking the new one; a negative value leaves the object empty.
// A close error is dropped here, so use Close where a late write error matters.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Ownership is given up before the close, since Linux frees the number even when close fails and
  // a second close could hit another file.
  const int fd = release();
  return ::close(fd) == 0 ? 0 : errno;
}

FolderEntries::FolderEntries(const std::string& path) {
  dir_ = ::opendir(path.c_str());
  // A failed open leaves dir_ null, so the first Next reports done and the reason stays in error_.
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
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      error_ = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Some file systems fill in no type, so d_type can be DT_UNKNOWN.
    entry = {name, e->d_type};
    return;
  }
  // Set at the end and after an error alike, and never cleared here: the caller starts with false.
  done = true;
}

namespace {

// Moves all of `size` bytes with `step`, which returns what one call moved
// (or -1 with errno); `zero` is what a call that moves nothing reports.
template <typename Step>
int Whole(std::size_t size, int zero, Step step) {
  // `step` gets the count already moved and asks for the rest: of 10 bytes, a first call that
  // moves 4 is followed by step(4) for the other 6. A size of 0 succeeds without a call.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this return, a call that keeps moving nothing would loop forever.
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

// pwrite leaves the descriptor's own position alone, so the offset must advance with `done`.
int WriteAllAt(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* p = static_cast<const char*>(data);
  return Whole(size, ENOSPC, [&](std::size_t done) {
    return ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
  });
}

// On an error or early end, the bytes read so far are already in `data`.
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

// Success with `got` at 0 for a nonzero size means the end of the input; a short read is not
// continued.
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

// Inode numbers are unique only within one file system, so the device must match too.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool TrustedLink(const struct stat& link) { return link.st_uid == ::geteuid() || link.st_uid == 0; }

// A path that can't be examined makes the answer false, even when both strings are equal.
bool SameFile(const std::string& a, const std::string& b, Links links) {
  auto examine = links == Links::Follow ? ::stat : ::lstat;
  struct stat sa {
  }, sb{};
  return examine(a.c_str(), &sa) == 0 && examine(b.c_str(), &sb) == 0 && SameFile(sa, sb);
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string ParentFolder(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

constexpr std::size_t kTempStemBytes = 180;  // leaves room for the mark and unique part

// Six random letters and digits, as mkstemp puts in place of XXXXXX.
std::string UniquePart(int attempt) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // No random bytes to be had: the clock differs between tries, and
    // O_EXCL catches a clash.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits = static_cast<std::uint64_t>(now.tv_nsec) * 2654435761u + static_cast<unsigned>(attempt);
  }
  std::string out;
  // Takes base-62 digits, lowest first; six of them give about 57 billion names.
  for (int i = 0; i < 6; ++i, bits /= kChars.size()) out += kChars[bits % kChars.size()];
  return out;
}

}  // namespace

Replacement::Replacement(std::string target, const ReplaceOptions& options)
    : target_(std::move(target)), options_(options) {
  const auto slash = target_.rfind('/');
  // Keeps the slash, so "d/a" puts the temporary in "d/" and the rename stays within one folder.
  const std::string folderPart = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  std::string prefix(options_.tempPrefix);
  if (prefix.empty()) {
    const std::string_view name = std::string_view(target_).substr(folderPart.size());
    prefix = "." + std::string(name.substr(0, kTempStemBytes)) + std::string(kTempMark);
  }
  // When a mode is asked for, the file stays private to its owner until Commit sets that mode.
  const mode_t mode = options_.mode ? 0600 : 0666;
  constexpr int kTries = 100;
  // Starting at EEXIST lets the loop in; afterwards only a name clash earns another try.
  int err = EEXIST;
  for (int i = 0; i < kTries && err == EEXIST; ++i) {
    temp_ = folderPart + prefix + UniquePart(i);
    fd_.reset(::openat(options_.folderFd, temp_.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    err = fd_ ? 0 : errno;
  }
  if (err != 0) {
    created_ = {err, ReplaceStep::Create};
    return;
  }
  pending_ = true;
}

ReplaceResult Replacement::Commit() {
  if (!pending_) return created_.ok() ? ReplaceResult{EBADF, ReplaceStep::Finish} : created_;
  // `err` is passed by value, so the calls in Abandon can't overwrite the errno being reported.
  auto fail = [&](int err, ReplaceStep step) {
    Abandon();
    return ReplaceResult{err, step};
  };
  // A file system that keeps no modes (FAT) refuses the change; the file is
  // no worse for it.
  if (options_.mode) (void)::fchmod(fd_.get(), *options_.mode);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (options_.sync != Sync::None && ::fsync(fd_.get()) != 0)
    return fail(errno, ReplaceStep::Finish);
  // Some file systems report a failed write only at close, so this comes while the old target is
  // still intact.
  if (const int err = fd_.Close(); err != 0) return fail(err, ReplaceStep::Finish);
  if (::renameat(options_.folderFd, temp_.c_str(), options_.folderFd, target_.c_str()) != 0)
    return fail(errno, ReplaceStep::Rename);
  // The temporary's name is gone now; a later Abandon must not unlink it.
  pending_ = false;
  if (options_.sync == Sync::FileAndFolder) {
    const std::string folder = ParentFolder(target_);
    Fd dir(::openat(options_.folderFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the new file is already in place.
    if (dir) ::fsync(dir.get());
  }
  return {};
}

void Replacement::Abandon() {
  if (!pending_) return;
  pending_ = false;
  fd_.reset();
  ::unlinkat(options_.folderFd, temp_.c_str(), 0);
}

ReplaceResult ReplaceThroughTemp(const std::string& target, const ReplaceOptions& options,
                                 const std::function<int(int fd)>& write) {
  Replacement r(target, options);
  if (!r.created().ok()) return r.created();
  // `write` only borrows the descriptor: Commit still has to sync and close it.
  if (const int err = write(r.fd()); err != 0) return {err, ReplaceStep::Write};
  return r.Commit();
}

}  // namespace kx::posix
