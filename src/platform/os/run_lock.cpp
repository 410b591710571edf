#include "platform/os/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os/dos.h"
#include "platform/os/posix.h"

namespace kx {

RunLock::RunLock(RunLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(std::exchange(other.state_, LockState::NotHeld)),
      failure_(std::move(other.failure_)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::exchange(other.state_, LockState::NotHeld);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

RunLock::~RunLock() { Release(); }

RunLock RunLock::Take(const std::string& hostPath) {
  RunLock lock;
  // flock, not fcntl: an fcntl lock would be dropped when any descriptor of
  // the file closes in this process, and a flock lock belongs to this one
  // open file alone.
  // A link in its place is not followed: the run creates nothing elsewhere.
  // Nor is anything but a regular file opened: a FIFO there never makes the
  // run wait.
  int openError = 0;
  const int fd = OpenHostRegular(hostPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0644, openError);
  if (fd < 0) {
    lock.state_ = LockState::Unavailable;
    lock.failure_ = posix::ErrorText(openError);
    return lock;
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    // Held by the programs the run starts too (pkzip, pkunzip): the lock
    // belongs to the open file, which a child inherits, so a run killed
    // outright while its archiver works still turns the next run away until
    // the orphaned archiver has ended.
    (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    lock.fd_ = fd;
    lock.state_ = LockState::Held;
    return lock;
  }
  const int err = errno;
  ::close(fd);
  lock.state_ = err == EWOULDBLOCK ? LockState::Busy : LockState::Unavailable;
  if (lock.state_ == LockState::Unavailable) lock.failure_ = std::strerror(err);
  return lock;
}

void RunLock::Release() {
  // Closing the only descriptor of the open file drops the lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_ = LockState::NotHeld;
}

}  // namespace kx
