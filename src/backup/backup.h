// The /B command: the FULL/INCREMENTAL rule and the two procedures.
#pragma once

#include <string>

#include "console/session.h"

namespace kx {

[[noreturn]] void RunBackupCommand(Session& s);
void CheckFullMarker(Session& s, const std::string& backupDrive);
[[noreturn]] void FallBackToFull(Session& s);
[[noreturn]] void RunFullBackup(Session& s, const std::string& backupDrive, const std::string& writeResults);
[[noreturn]] void RunIncrementalBackup(Session& s, const std::string& backupDrive, const std::string& writeResults);

}  // namespace kx
