// The entries that close a backup's log: the board files no group takes,
// and how much the backup read and the medium holds.
#pragma once

#include <string>

#include "config/session.h"

namespace kx {

// What the board's home, work and display folders and their subfolders
// hold that no group takes (\KXSAVE and the backup drive left out).
struct UncoveredFiles {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
UncoveredFiles FindUncoveredFiles(Session& s, const std::string& backupDrive);

// Logs, after a backup, the files no group takes, when there are any ("3
// files of the board (1,234 bytes) are in no group and not in the backup
// ..."), and, when `writeResults` is "Y", what the groups read and what
// the archives on the backup drive hold.
void LogBackupSummary(Session& s, const std::string& backupDrive, const std::string& writeResults);

}  // namespace kx
