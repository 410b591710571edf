// Start-up, the switch dispatch and the error trap.
#pragma once

#include <string>
#include <vector>

#include "config/session.h"
#include "console/ending.h"
#include "frame/outcome_report.h"
#include "platform/os/run_error.h"

namespace kx {

// The command tail as DOS would pass it: the arguments joined by single
// blanks, then leading blanks removed and a-z upper-cased.
std::string CommandTail(const std::vector<std::string>& args);

// The command that the first two characters of a command tail select.
enum class Command { Backup, Configure, PurgeLog, ListLog, Restore, Help };
Command CommandFor(const std::string& tail);

// The whole run after the platform is set up: start-up, dispatch, the last
// screen of the command's ending, and the error trap around them. kxpath is
// the value of KXPATH (nullptr when unset). Returns how the run ended, with
// its last screen drawn and the entries it logged; no RunError leaves it,
// and ended input is an ending of its own.
RunEnd StartUp(Platform& pf, const std::vector<std::string>& args, const char* kxpath);

// The one failure handler: logs the failure and shows its screen. The
// outcome is a quiet ending, with a note when a further failure cut the trap
// short.
RunOutcome ErrorTrap(Session& s, DosError error);

}  // namespace kx
