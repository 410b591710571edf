// The /R command: confirmation, drive prompt and the extraction of every
// archive in the root of the backup drive into the root of the work drive.
//
// PKUNZIP's exit status is read: a failed extraction (a damaged archive, no
// archive on the drive) adds activity entries naming the command and each
// problem it printed, and the completion line and screen say that the
// restoration completed with errors. A restored file that another process
// holds open is logged either way.
//
// PKUNZIP is told to write nothing into \KXSAVE of the work drive (its -k
// option): an archive entry that leads there, in any spelling, would
// replace the configuration and its log (this run's "begun" line with
// them). Each such entry is refused and logged as a problem, the rest is
// restored, and the restoration completes with errors.
//
// Every *.ZIP on the backup drive is extracted, but a file that more than
// one of them holds comes back from one only: from the sixteen archives of
// the backup set when one of them holds it, otherwise from the newest entry
// (PKUNZIP's -s option, told the set's names; see RestoreRunLine). A sysop's
// MAINOLD.ZIP or lower-case twin maindat.zip beside the set thus never
// brings an older USERS.DAT back over tonight's. Each such file is logged
// with both archives; the restoration still completes.
#include "restore/restore.h"

#include "config/settings_file.h"
#include "console/clock.h"
#include "console/screen_primitives.h"
#include "console/status_line.h"
#include "platform/os/safe_text.h"
#include "programs/outside_programs.h"

namespace kx {

namespace {

constexpr const char* kStartPrompt = "Press any key to start data restoration...";

bool IsDiskette(const std::string& drive) {
  return drive == "A" || drive == "a" || drive == "B" || drive == "b";
}

void WarnMissingConfiguration(Session& s) {
  ShowStatusLine(ConsoleOf(s));
  ShowFrame(ConsoleOf(s));
  SetColor(s.pf.screen, kYellow + 16, kBlue);
  CenterText(s.pf.screen, 10, " WARNING! KXVAULT.CFG does NOT exist to RESTORE data!");
  SetColor(s.pf.screen, kWhite, kBlue);
  CenterText(s.pf.screen, 12, "Type KXVAULT /C to create or recreate KXVAULT.CFG");
  MissingFileAlarm(s.pf.devices, s.pf.screen);
  PauseSeconds(s.pf, 10);
}

void ShowAborted(Session& s) {
  s.pf.screen.Clear();
  ShowStatusLine(ConsoleOf(s));
  ShowFrame(ConsoleOf(s));
  SetColor(s.pf.screen, kWhite, kBlue);
  DrawCenteredBox(s.pf.screen, 37, 11, 13);
  SetColor(s.pf.screen, kYellow, kBlue);
  CenterText(s.pf.screen, 12, "KXVAULT Restoration aborted");
  PauseSeconds(s.pf, 2);
}

// pkunzip's notes are logged, also after a restoration without failures:
// each restored file that another process holds open (the board must be
// restarted to see it), and each file that more than one archive on the
// backup drive holds, with the archive it came from and the one passed over
// (a warning: an older archive beside the set is not restored over it).
// At most kMaxProblemEntries of them, then their count.
void LogNotes(Session& s, const CommandResult& result) {
  std::size_t notes = 0;
  for (const std::string& line : result.errorLines) {
    if (!IsNoteLine(line)) continue;
    if (++notes <= kMaxProblemEntries) LogLine(s, EscapedText(line));
  }
  if (notes > kMaxProblemEntries)
    LogLine(s,
            "  ... and " + std::to_string(notes - kMaxProblemEntries) + " more notes of PKUNZIP");
}

void DrivePrompt(Session& s, const std::string& backupDrive) {
  ShowStatusLine(ConsoleOf(s));
  ShowFrame(ConsoleOf(s));
  if (IsDiskette(backupDrive)) {
    SetColor(s.pf.screen, kYellow, kCyan);
    DrawCenteredBox(s.pf.screen, 70, 11, 14);
    SetColor(s.pf.screen, kWhite, kCyan);
    CenterText(s.pf.screen, 12,
               "   Please ensure that KORVAX Backup Diskette is in Drive " + backupDrive + ":   ");
    CenterText(s.pf.screen, 13, kStartPrompt);
  } else {
    SetColor(s.pf.screen, kYellow, kCyan);
    DrawCenteredBox(s.pf.screen, 55, 11, 13);
    SetColor(s.pf.screen, kWhite, kCyan);
    CenterText(s.pf.screen, 12, kStartPrompt);
  }
}

}  // namespace

RunOutcome RunRestoreCommand(Session& s) {
  s.pf.screen.Clear();
  if (!s.pf.dos.Exists("KXVAULT.CFG") && s.tail == "/R") {
    WarnMissingConfiguration(s);
    return {.ending = Ending::Quiet};
  }
  ReadSettings(s);

  ShowStatusLine(ConsoleOf(s));
  ShowFrame(ConsoleOf(s));
  SetColor(s.pf.screen, kLightCyan, kRed);
  CenterText(s.pf.screen, 4, "KORVAX Data Restoration");
  SetColor(s.pf.screen, kWhite, kBlue);
  DrawCenteredBox(s.pf.screen, 69, 11, 13);
  SetColor(s.pf.screen, kYellow, kBlue);
  CenterText(s.pf.screen, 12, "You have requested KXVAULT to Restore KORVAX Data [(Y)es/(N)o]");
  const std::string key = WaitKeyWithClock(s.pf, s.startDate, s.clockReading);
  if (key != "Y" && key != "y") {
    ShowAborted(s);
    return {.ending = Ending::Closing};
  }

  const std::string backupDrive = s.settings.backupDrive;
  DrivePrompt(s, backupDrive);
  WaitKeyWithClock(s.pf, s.startDate, s.clockReading);
  return RestoreArchives(s, backupDrive);
}

RunOutcome RestoreArchives(Session& s, const std::string& backupDrive) {
  const bool logging = s.settings.writeResults == "Y";
  if (logging) LogLine(s, "KXVAULT Restoration begun at " + TimeOnDate(s.pf.devices));

  ShowStatusLine(ConsoleOf(s));
  ShowModeBanner(s.pf.screen, BannerMode::Restoration);
  DrawBox(s.pf.screen, BoxStyle::Wide, 9, 10, 11);
  const std::string workDrive(1, s.workDrive);
  SetColor(s.pf.screen, kWhite, kBlue);
  CenterText(
      s.pf.screen, 10,
      "Decompressing KX Archives from Drive " + backupDrive + ":\\ to Drive " + workDrive + ":");
  const CommandResult result = RunAndReport(s, RestoreCommand(backupDrive, s.workDrive),
                                            RestoreRunLine(backupDrive, s.workDrive));
  const bool ok = result.ok();
  LogNotes(s, result);

  if (logging) {
    LogLine(s, std::string(ok ? "KXVAULT Restoration completed at "
                              : "KXVAULT Restoration completed with errors at ") +
                   TimeOnDate(s.pf.devices));
  }
  PauseSeconds(s.pf, 1);
  ShowStatusLine(ConsoleOf(s));
  ShowFrame(ConsoleOf(s));
  SetColor(s.pf.screen, kYellow, kBlue);
  CenterText(s.pf.screen, 12,
             ok ? "Restoration of KORVAX 3.5 Data completed using PKUNZIP"
                : "Restoration of KORVAX 3.5 Data completed WITH ERRORS using PKUNZIP");
  if (s.settings.audioAlert == "Y") {
    PlayDoneTune(s.pf.devices, s.pf.screen);
    PauseSeconds(s.pf, 3);
  }
  return {.ending = Ending::Closing, .failed = !ok};
}

}  // namespace kx
