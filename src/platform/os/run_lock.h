// One run at a time: an advisory lock (flock) on a file, held while the run
// writes and while a program it started lives. The kernel drops it when
// they have all ended in any way, so a killed run never blocks the next one
// for longer than its last archiver works.
#pragma once

#include <string>

namespace kx {

enum class LockState {
  NotHeld,      // not taken (or given up)
  Held,         // this run holds the lock
  Busy,         // another process holds it
  Unavailable,  // the lock file could not be opened or locked
};

class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  ~RunLock();

  // Takes the lock on the host file path, creating the file when it is
  // missing; never waits. The descriptor is inherited by the programs the
  // run starts, so the lock stays held while one of them lives, also when
  // the run itself was killed.
  static RunLock Take(const std::string& hostPath);

  LockState State() const { return state_; }
  // Why the lock is unavailable (the system's message), else empty.
  const std::string& Failure() const { return failure_; }
  // Gives the lock up now.
  void Release();

 private:
  int fd_ = -1;
  LockState state_ = LockState::NotHeld;
  std::string failure_{};
};

}  // namespace kx
