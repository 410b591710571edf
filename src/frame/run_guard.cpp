#include "frame/run_guard.h"

#include <string>

#include "config/settings_file.h"
#include "console/clock.h"
#include "console/screen_primitives.h"
#include "console/status_line.h"
#include "frame/startup.h"
#include "platform/os/run_error.h"
#include "platform/terminal/terminal_main.h"

namespace kx {

namespace {

bool CommandWrites(Command command) {
  switch (command) {
    case Command::Backup:
    case Command::Configure:
    case Command::PurgeLog:
    case Command::Restore:
      return true;
    case Command::ListLog:
    case Command::Help:
      return false;
  }
  return false;
}

std::string DriveText(const Session& s) { return std::string(1, s.workDrive) + ":"; }

std::string LockPath(const Session& s) { return DriveText(s) + "\\KXSAVE\\KXVAULT.LCK"; }

std::string CommandName(const Session& s) { return "KXVAULT " + s.tail.substr(0, 2); }

// The first bytes of the entry of a run ended by a signal.
std::string EntryHead(const Session& s) {
  return LogEntryHead() + CommandName(s) + " was ended by ";
}

std::string BusyScreenText(const Session& s) {
  return "Another KXVAULT run is at work on drive " + DriveText(s) + "!";
}

// The refused run: a notice in the frame for ten seconds, and one entry in
// the log when there is a log (a file of the entry alone would be a damaged
// KXVAULT.CFG). Each entry goes out in one append, so the two runs' entries
// never mix.
RunOutcome RefuseBusyRun(Session& s) {
  s.pf.screen.Clear();
  const std::string busy = "another KXVAULT run is at work on drive " + DriveText(s);
  if (s.pf.dos.Exists(ConfigPath(s))) {
    LogLine(s, CommandName(s) + " was refused at " + TimeOnDate(s.pf.devices) + ": " + busy);
  }
  ShowFrame(ConsoleOf(s));
  DrawBox(s.pf.screen, BoxStyle::Wide, 10, 11, 12);
  SetColor(s.pf.screen, kWhite, kBlue);
  CenterText(s.pf.screen, 11, BusyScreenText(s));
  PauseSeconds(s.pf, 10);
  return {.ending = Ending::Quiet,
          .failed = true,
          .warning = busy + " (" + LockPath(s) + " is locked); nothing was done"};
}

}  // namespace

RunGuard::~RunGuard() {
  if (lock.State() == LockState::Held) StopSignalLogEntry();
}

RunGuard GuardRun(Session& s) {
  RunGuard guard;
  if (!CommandWrites(CommandFor(s.tail))) return guard;
  const HostPathLookup lockPath = s.pf.dos.LookUpHostPath(LockPath(s), Lookup::NewName);
  if (!lockPath) return guard;  // \KXSAVE went missing: the command's own access fails
  guard.lock = RunLock::Take(lockPath.host);
  if (guard.lock.State() == LockState::Busy) {
    guard.refusal = RefuseBusyRun(s);
  } else if (guard.lock.State() == LockState::Held) {
    const HostPathLookup logPath = s.pf.dos.LookUpHostPath(ConfigPath(s), Lookup::NewName);
    if (logPath) StartSignalLogEntry(logPath.host, EntryHead(s));  // else no log to write to
  }
  return guard;
}

}  // namespace kx
