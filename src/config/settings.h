// The settings of KXVAULT.CFG and the record of this run's activity entries.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace kx {

// The twelve setting lines of KXVAULT.CFG, held as read.
struct BackupSettings {
  std::string backupDrive;                   // 1
  std::string writeResults;                  // 2
  std::string backupProcedure;               // 3
  std::string dateFormat;                    // 4
  std::string audioAlert;                    // 5
  std::string backupCallerLogs;              // 6
  std::string homeDir;                       // 7
  std::string workDir;                       // 8
  std::string displayDir;                    // 9
  std::array<std::string, 3> reservedLines;  // 10 to 12
};

// An activity entry that LogLine could not write, and why.
struct UnloggedEntry {
  std::string text;    // code page 437, as given to LogLine
  std::string reason;  // the failure of the first step that went wrong
};

// The activity entries of this run, kept as LogLine writes them (or fails
// to), so that the end of the run can report them.
struct ActivityRecord {
  std::vector<std::string> logged{};  // code page 437, in order
  std::vector<UnloggedEntry> unlogged{};
};

}  // namespace kx
