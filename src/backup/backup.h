// The /B command: the FULL/INCREMENTAL rule and the two procedures.
#pragma once

#include <array>
#include <string>

#include "backup/archive_set.h"
#include "console/session.h"
#include "platform/command.h"

namespace kx {

[[noreturn]] void RunBackupCommand(Session& s);
void CheckFullMarker(Session& s, const std::string& backupDrive);
[[noreturn]] void FallBackToFull(Session& s);
[[noreturn]] void RunFullBackup(Session& s, const std::string& backupDrive,
                                const std::string& writeResults);
[[noreturn]] void RunIncrementalBackup(Session& s, const std::string& backupDrive,
                                       const std::string& writeResults);

// KXVAULT.REF, the FULL-backup marker in the root of the backup drive.
inline constexpr const char* kReferenceFileName = "KXVAULT.REF";
extern const std::array<const char*, 4> kReferenceLines;
// Creates (replacing) driveLetter + ":\KXVAULT.REF" with its four lines.
void WriteReferenceFile(Session& s, const std::string& backupDrive);

// The command lines of one row.
std::string FullCommand(const Session& s, const ArchiveSet& set);
std::string IncrementalCommand(const Session& s, const ArchiveSet& set,
                               const std::string& backupDrive);
std::string CopyCommand(const ArchiveSet& set, const std::string& backupDrive);

// The activity entry for a command that failed:
// "Command failed: <command line> - <reason>".
std::string CommandFailureText(const std::string& commandLine, const CommandResult& result);
// Runs one command line; when it fails, appends its failure entry to the
// activity log (whatever writeResults says) and returns false.
bool RunAndReport(Session& s, const std::string& commandLine);

}  // namespace kx
