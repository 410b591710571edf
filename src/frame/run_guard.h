// One run at a time per work drive, for the commands that write.
#pragma once

#include <optional>

#include "config/session.h"
#include "console/ending.h"
#include "platform/os/run_lock.h"

namespace kx {

// Held for the whole of a command that writes (/B, /R, /C, /D): the lock on
// \KXSAVE\KXVAULT.LCK of the work drive, and the log entry an ending signal
// writes. /L only reads and help touches nothing: they run beside any other
// run, and a viewer of the log is never turned away by a long backup.
struct RunGuard {
  RunGuard() = default;
  RunGuard(RunGuard&&) = default;
  RunGuard& operator=(RunGuard&&) = delete;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();

  RunLock lock{};
  // Set when another run is at work: what this run ends with (its screen
  // shown, its entry logged).
  std::optional<RunOutcome> refusal{};
};

// Takes the guard for the command the tail selects; \KXSAVE is the current
// folder. A lock file that cannot be made (a read-only medium) does not
// stop the run: its own writes then fail as they would have.
RunGuard GuardRun(Session& s);

}  // namespace kx
