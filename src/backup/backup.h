// The /B command: the FULL/INCREMENTAL rule and the two procedures.
#pragma once

#include <array>
#include <string>

#include "backup/archive_set.h"
#include "config/session.h"
#include "console/ending.h"

namespace kx {

// Each returns how the run ends: a warning standing when KXVAULT.CFG is
// missing, otherwise the closing screen after the completion message.
RunOutcome RunBackupCommand(Session& s);
// INCREMENTAL without a FULL marker on the backup drive: the warning, then
// a FULL backup.
RunOutcome FallBackToFull(Session& s);
RunOutcome RunFullBackup(Session& s, const std::string& backupDrive,
                         const std::string& writeResults);
RunOutcome RunIncrementalBackup(Session& s, const std::string& backupDrive,
                                const std::string& writeResults);
// Whether KXVAULT.REF is in the root of the backup drive.
bool CheckFullMarker(Session& s, const std::string& backupDrive);

// KXVAULT.REF, the FULL-backup marker in the root of the backup drive.
inline constexpr const char* kReferenceFileName = "KXVAULT.REF";
extern const std::array<const char*, 4> kReferenceLines;
// Creates (replacing) driveLetter + ":\KXVAULT.REF" with its four lines.
void WriteReferenceFile(Session& s, const std::string& backupDrive);

}  // namespace kx
