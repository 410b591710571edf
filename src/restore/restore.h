// The /R command.
#pragma once

#include <string>

#include "config/session.h"
#include "console/ending.h"

namespace kx {

// The confirmation, the drive prompt and the extraction; returns how the run
// ends (a warning standing when KXVAULT.CFG is missing, otherwise the closing
// screen).
RunOutcome RunRestoreCommand(Session& s);
RunOutcome RestoreArchives(Session& s, const std::string& backupDrive);

}  // namespace kx
