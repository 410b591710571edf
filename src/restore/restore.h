// The /R command.
#pragma once

#include <string>

#include "console/session.h"

namespace kx {

[[noreturn]] void RunRestoreCommand(Session& s);
[[noreturn]] void RestoreArchives(Session& s, const std::string& backupDrive);

}  // namespace kx
