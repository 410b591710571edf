// The run-wide values that every screen and command of a run shares, in one
// record passed explicitly to every routine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/terminal/platform.h"

namespace kx {

// Month name, day without leading zero and four-digit year, taken once at
// start-up for the clock line.
struct StartDate {
  std::string monthName;
  std::string dayText;
  std::string yearText;
};

// The last reading of the clock taken by ShowClock.
struct ClockReading {
  std::string timeText;  // hh:mm:ss, 24-hour
  std::string suffix;    // " am" or " pm"
};

// Probed once at start-up.
struct MachineInfo {
  std::string dosVersion;   // "6.22"
  std::string adapterText;  // from the display combination code; may be empty
  std::uint32_t volumeSerial = 0;
};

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

// Built with designated initialisers; every value but the platform starts
// empty (work drive C) until start-up fills it in.
struct Session {
  Platform& pf;
  std::string tail{};     // command tail: leading blanks removed, a-z upper-cased
  std::string bbsPath{};  // KXPATH, may be empty
  char workDrive = 'C';
  StartDate startDate{};
  ClockReading clockReading{};
  MachineInfo machine{};
  BackupSettings settings{};
  float freeBytes = 0;  // the free bytes of the drive last measured
  ActivityRecord activity{};
};

}  // namespace kx
