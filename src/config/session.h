// The run-wide values that the commands of a run share, in one record passed
// explicitly to the command routines. The routines below them take only the
// parts they read.
#pragma once

#include <string>

#include "config/settings.h"
#include "console/clock.h"
#include "console/status_line.h"
#include "platform/terminal/platform.h"

namespace kx {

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
  // Called after each entry LogLine records (written or not), so that what
  // an end by a signal reports stays up to date; may be empty.
  void (*onActivity)(const Session&) = nullptr;
};

// The part of the session that the console's standard screens read.
inline Console ConsoleOf(Session& s) {
  return Console{
      .pf = s.pf, .startDate = s.startDate, .clockReading = s.clockReading, .machine = s.machine};
}

}  // namespace kx
