// The /B command: the choice between FULL and INCREMENTAL, the reference
// file, and the two backup procedures over the archive set table.
//
// The archivers and COPY run as child programs. Their exit status is read:
// every command that fails adds activity entries naming it and each problem
// it printed, the procedure carries on with its remaining steps, and the
// completion line and message then say that the backup completed with
// errors. So does a group folder that cannot be searched, or a board file
// behind a link that is not followed: the log names each. A backup drive
// that overlaps the board is refused before anything is written, and a
// work archive whose copy failed is kept in \KXSAVE.
#include "backup/backup.h"

#include <functional>

#include "backup/backup_summary.h"
#include "backup/board_folders.h"
#include "backup/drive_overlap.h"
#include "backup/earlier_sets.h"
#include "backup/full_groups.h"
#include "backup/medium.h"
#include "backup/read_back.h"
#include "config/settings_file.h"
#include "console/clock.h"
#include "console/screen_primitives.h"
#include "console/status_line.h"
#include "platform/os/run_error.h"
#include "programs/outside_programs.h"

namespace kx {

const std::array<const char*, 4> kReferenceLines{
    "                   KXVAULT Reference File",
    " ",
    "This file is used as a FULL backup marker by KXVAULT and ",
    "must NOT be deleted!",
};

namespace {

// With the caller logs bypassed, rows 12 and 13 are passed over and the
// note on row 8 is shown in their place. True for those two rows.
bool PassOverCallerLog(Session& s, const ArchiveSet& set, const char* note) {
  if (!IsCallerLog(set)) return false;
  if (set.number == 12) {
    SetColor(s.pf.screen, kLightCyan, kBlue);
    CenterText(s.pf.screen, 8, note);
  }
  return true;
}

// Steps shared by both procedures' CompressStep: banner, label, small box,
// clock, archive name, the archiver, then the label blanked.
struct CompressScreen {
  bool repaint;
  BannerMode banner;
  const char* label;
  bool clock;
  int eraseWidth;
};

CommandResult CompressStep(Session& s, const ArchiveSet& set, const CompressScreen& screen,
                           const std::string& backupDrive,
                           const std::function<CommandResult()>& archiver) {
  if (screen.repaint) ShowStatusLine(ConsoleOf(s));
  ShowModeBanner(s.pf.screen, screen.banner);
  SetColor(s.pf.screen, kYellow, kBlue);
  CenterText(s.pf.screen, 10, std::string(screen.label) + DriveRoot(backupDrive));
  DrawBox(s.pf.screen, BoxStyle::Small, 12, 13, 14);
  if (screen.clock) ShowClock(s.pf.devices, s.pf.screen, s.startDate, s.clockReading);
  SetColor(s.pf.screen, kYellow, kBlack);
  CenterText(s.pf.screen, 13, set.archive);
  CommandResult result = archiver();
  SetColor(s.pf.screen, kBlue, kBlue);
  CenterText(s.pf.screen, 10, std::string(static_cast<std::size_t>(screen.eraseWidth), ' '));
  return result;
}

// After a group's search: when it found no files, what the search could
// not look into is logged here, since no archiver runs to name it (when it
// found some, the archiver meets the same folder and names each file it
// cannot store). The number of problems logged is added to `failures`.
void ReportSearch(Session& s, const ArchiveSet& set, const SearchResult& search, int& failures) {
  if (!search.files.empty()) return;
  for (const std::string& entry : SearchProblemEntries(set, search)) {
    LogLine(s, entry);
    ++failures;
  }
}

// Searches a group's files and reports the search as above.
SearchResult SearchAndReport(Session& s, const ArchiveSet& set, int& failures) {
  SearchResult search = SearchGroup(s.pf.dos, s.settings, set);
  ReportSearch(s, set, search, failures);
  return search;
}

// The compress phase of FULL: every row in the table's order, its archiver
// started ahead by FullGroups; returns the failures.
int CompressGroups(Session& s, const std::string& backupDrive,
                   const std::vector<MissingFolder>& missing) {
  int failures = 0;
  FullGroups groups(s, backupDrive, missing);
  const bool bypass = BypassCallerLogs(s.settings);
  for (std::size_t row = 0; row < kArchiveSets.size(); ++row) {
    const ArchiveSet& set = kArchiveSets[row];
    if (bypass && PassOverCallerLog(s, set, "\xF0 Bypassing CALLERS and HEYSYSOP Logs \xF0")) {
      continue;
    }
    if (ReadsMissingFolder(s, set, missing)) continue;
    const SearchResult& search = groups.Search(row);
    ReportSearch(s, set, search, failures);
    if (search.files.empty()) {
      if (search.problems.empty()) NoteVanishedGroup(s, set, backupDrive);
      continue;
    }
    const CompressScreen screen{.repaint = set.fullRepaint,
                                .banner = BannerMode::Full,
                                .label = set.fullLabel,
                                .clock = set.fullClock,
                                .eraseWidth = set.fullEraseWidth};
    if (!CompressStep(s, set, screen, backupDrive, [&] { return groups.Compress(row); }).ok())
      ++failures;
  }
  return failures;
}

// Each note of a freshen that left files out becomes a warning entry.
void LogFreshenNotes(Session& s, const CommandResult& result) {
  for (const std::string& line : result.errorLines) {
    if (const auto entry = FreshenNoteEntry(line))
      LogLine(s, *entry + " " + StampNow(s.pf.devices, s.settings.dateFormat));
  }
}

void FinalScreen(Session& s, int colour, const std::string& message) {
  ShowStatusLine(ConsoleOf(s));
  ShowFrame(ConsoleOf(s));
  SetColor(s.pf.screen, colour, kBlue);
  CenterText(s.pf.screen, 12, message);
}

RunOutcome FinishBackup(Session& s, double waitSeconds, bool failed) {
  if (s.settings.audioAlert == "Y") PlayDoneTune(s.pf.devices, s.pf.screen);
  PauseSeconds(s.pf, waitSeconds);
  return {.ending = Ending::Closing, .failed = failed};
}

// The work archives and whether each was copied to the backup drive.
struct WorkArchive {
  FoundFile file;
  bool copied = false;
};

// Copies the work archives to the backup drive in copy order; returns each
// work archive found, with whether its copy succeeded. Once the drive's
// medium has changed, no further archive is copied.
std::vector<WorkArchive> CopyArchives(Session& s, const std::string& backupDrive,
                                      const MediumWatch& medium) {
  std::vector<WorkArchive> archives;
  std::vector<std::string> reached;
  bool mediumLost = false;
  for (const ArchiveSet* set : CopyOrder()) {
    const std::vector<FoundFile> found = s.pf.dos.Find(set->archive);
    if (found.empty()) continue;
    if (!mediumLost && !MediumUnchanged(medium)) {
      mediumLost = true;
      LogMediumChanged(s, medium, reached, "copied");
    }
    if (mediumLost) {
      archives.push_back({found.front(), false});
      continue;
    }
    if (set->copyPosition == 1) {
      ShowModeBanner(s.pf.screen, BannerMode::Full);
      SetColor(s.pf.screen, kYellow, kBlue);
      CenterText(s.pf.screen, 10, "Moving Backups to Drive " + DriveRoot(backupDrive));
    }
    DrawBox(s.pf.screen, BoxStyle::Small, 12, 13, 14);
    if (set->copyClock) ShowClock(s.pf.devices, s.pf.screen, s.startDate, s.clockReading);
    SetColor(s.pf.screen, kYellow, kBlack);
    CenterText(s.pf.screen, 13, set->archive);
    const bool copied = RunAndReport(s, CopyCommandFor(*set, backupDrive)).ok();
    // A copy during which the medium changed did not reach it.
    const bool still = MediumUnchanged(medium);
    archives.push_back({found.front(), copied && still});
    if (copied && still) reached.emplace_back(set->archive);
    if (!still) {
      mediumLost = true;
      LogMediumChanged(s, medium, reached, "copied");
    }
  }
  return archives;
}

// Deletes the work archives that reached the backup drive intact; one whose
// copy failed, or that did not read back from the medium, stays, and the
// log says where.
void DeleteWorkArchives(Session& s, const std::vector<WorkArchive>& archives,
                        const ReadBackResult& readBack) {
  ShowStatusLine(ConsoleOf(s));
  ShowModeBanner(s.pf.screen, BannerMode::Full);
  SetColor(s.pf.screen, kYellow, kBlue);
  CenterText(s.pf.screen, 12, "Deleting work files...");
  // The message is on the terminal before the deletions start.
  s.pf.devices.Present(s.pf.screen);
  // No work archive at all (every group absent) is "file not found" here.
  const std::string workArchives = std::string(1, s.workDrive) + ":\\KXSAVE\\*.ZIP";
  if (s.pf.dos.Find(workArchives).empty()) s.pf.dos.Delete(workArchives);
  for (const WorkArchive& a : archives) {
    if (a.copied && readBack.Failed(a.file.name)) {
      LogLine(s, EscapedText(a.file.name) + " did not read back intact; it stays in " +
                     EscapedText(a.file.dosPath));
    } else if (a.copied) {
      s.pf.dos.Delete(a.file.dosPath);
    } else {
      LogLine(s, EscapedText(a.file.name) + " was not copied; it stays in " +
                     EscapedText(a.file.dosPath));
    }
  }
  ShowClock(s.pf.devices, s.pf.screen, s.startDate, s.clockReading);
}

// The error screen of a backup drive that overlaps the board, in the style
// of the drive errors; nothing has been written.
RunOutcome RefuseOverlappingDrive(Session& s, const DriveOverlap& overlap) {
  s.pf.screen.Clear();
  LogLine(s,
          overlap.logText + ". Backup aborted! " + StampNow(s.pf.devices, s.settings.dateFormat));
  ShowDriveErrorScreen(ConsoleOf(s), kYellow, kWhite, overlap.screenText);
  PauseSeconds(s.pf, 10);
  return {.ending = Ending::Quiet, .failed = true, .warning = overlap.logText};
}

}  // namespace

void WriteReferenceFile(Session& s, const std::string& backupDrive) {
  FileChannel& file = s.pf.channel;
  file.Create(s.pf.dos, DriveRoot(backupDrive) + kReferenceFileName);
  for (const char* line : kReferenceLines) file.WriteLine(line);
  file.Sync();  // the marker and its name on the medium
  file.Close();
}

RunOutcome RunBackupCommand(Session& s) {
  if (!s.pf.dos.Exists("KXVAULT.CFG") && s.tail == "/B") {
    MissingFileAlarm(s.pf.devices, s.pf.screen);
    s.pf.screen.Clear();
    SetColor(s.pf.screen, kYellow, kBlack);
    CenterText(s.pf.screen, 10, "WARNING! You MUST run KXVAULT /C to create KXVAULT.CFG");
    PauseSeconds(s.pf, 10);
    return {.ending = Ending::Quiet};
  }
  ReadSettings(s);
  const BackupSettings& settings = s.settings;
  if (const auto overlap = FindDriveOverlap(s.pf.dos, s.workDrive, settings, settings.backupDrive))
    return RefuseOverlappingDrive(s, *overlap);
  CheckBackupMedium(s, settings.backupDrive);
  if (settings.backupProcedure == "F") {
    return RunFullBackup(s, settings.backupDrive, settings.writeResults);
  }
  if (!CheckFullMarker(s, settings.backupDrive)) return FallBackToFull(s);
  return RunIncrementalBackup(s, settings.backupDrive, settings.writeResults);
}

bool CheckFullMarker(Session& s, const std::string& backupDrive) {
  // The search is the first access to the backup drive: as under DOS, a
  // drive without its medium (71) or with an unformatted one (72) fails
  // here into the error trap, while a letter that names no drive simply
  // finds nothing and falls back to FULL.
  if (const HostPathLookup root = s.pf.dos.LookUpHostPath(DriveRoot(backupDrive)); !root) {
    const DosError error = root.failure->error;
    if (error == DosError::DiskNotReady || error == DosError::DiskMediaError) root.failure->Raise();
  }
  return s.pf.dos.Exists(DriveRoot(backupDrive) + kReferenceFileName);
}

RunOutcome FallBackToFull(Session& s) {
  ShowStatusLine(ConsoleOf(s));
  ShowClock(s.pf.devices, s.pf.screen, s.startDate, s.clockReading);
  SetColor(s.pf.screen, kYellow, kRed);
  CenterText(s.pf.screen, 2, "\xF0 Configuration Error \xF0");
  SetColor(s.pf.screen, kLightCyan, kBlue);
  CenterText(s.pf.screen, 10, BoxTop(71));
  CenterText(s.pf.screen, 11, BoxMiddle(71));
  CenterText(s.pf.screen, 12, BoxBottom(71));
  SetColor(s.pf.screen, kWhite, kBlue);
  CenterText(s.pf.screen, 11,
             "You MUST perform a FULL backup before INCREMENTAL can be selected!!");
  LogLine(s, "FULL Backup MUST be run before INCREMENTAL! Defaulting to FULL! " +
                 StampNow(s.pf.devices, s.settings.dateFormat));
  PauseSeconds(s.pf, 5);
  return RunFullBackup(s, s.settings.backupDrive, s.settings.writeResults);
}

RunOutcome RunFullBackup(Session& s, const std::string& backupDrive,
                         const std::string& writeResults) {
  // The first access to the backup drive: a missing, unready, protected or
  // full medium ends the run in the error trap before anything is made.
  const MediumWatch medium = WatchMedium(s, backupDrive);
  WriteReferenceFile(s, backupDrive);
  if (writeResults == "Y") LogLine(s, "Backup was started at " + TimeOnDate(s.pf.devices));

  const std::vector<MissingFolder> missing = FindMissingFolders(s, backupDrive);
  int failures = LogMissingFolders(s, missing);
  failures += CompressGroups(s, backupDrive, missing);

  s.pf.dos.ChangeDir("\\KXSAVE");
  KeepEarlierSetBeforeCopies(s, backupDrive);
  const std::vector<WorkArchive> archives = CopyArchives(s, backupDrive, medium);
  for (const WorkArchive& a : archives) failures += a.copied ? 0 : 1;
  // The copies' names on the backup drive are durable before they are read
  // back, before the work archives go and before the backup is said to be
  // complete. A medium that changed during the copies is logged there and
  // not read back.
  s.pf.dos.SyncFolder(DriveRoot(backupDrive));
  ReadBackResult readBack;
  if (MediumUnchanged(medium)) readBack = ReadBackMedium(s, backupDrive, writeResults);
  failures += static_cast<int>(readBack.failed.size());
  DeleteWorkArchives(s, archives, readBack);

  LogBackupSummary(s, backupDrive, writeResults);
  if (writeResults == "Y") {
    const char* completed =
        failures == 0 ? "Backup was completed at " : "Backup was completed with errors at ";
    LogLine(s, completed + TimeOnDate(s.pf.devices));
  }
  ShowClock(s.pf.devices, s.pf.screen, s.startDate, s.clockReading);
  PauseSeconds(s.pf, 1);
  const char* message = failures == 0 ? "Backup of KORVAX Data Completed at "
                                      : "Backup of KORVAX Data Completed WITH ERRORS at ";
  FinalScreen(s, kLightCyan, std::string(message) + " " + TwelveHourText(s.clockReading));
  return FinishBackup(s, 3, failures > 0);
}

RunOutcome RunIncrementalBackup(Session& s, const std::string& backupDrive,
                                const std::string& writeResults) {
  if (writeResults == "Y") LogLine(s, "KXVAULT procedure begun at " + TimeOnDate(s.pf.devices));
  const MediumWatch medium = WatchMedium(s, backupDrive);
  KeepEarlierSetBeforeFreshen(s, backupDrive);

  const std::vector<MissingFolder> missing = FindMissingFolders(s, backupDrive);
  int failures = LogMissingFolders(s, missing);
  std::vector<std::string> freshened;
  const bool bypass = BypassCallerLogs(s.settings);
  for (const ArchiveSet& set : kArchiveSets) {
    if (bypass && PassOverCallerLog(s, set, "Bypassing CALLERS and HEYSYSOP Logs")) continue;
    if (ReadsMissingFolder(s, set, missing)) continue;
    const SearchResult search = SearchAndReport(s, set, failures);
    if (search.files.empty()) {
      if (search.problems.empty())
        LogLine(s, set.notFoundText + StampNow(s.pf.devices, s.settings.dateFormat));
      continue;
    }
    if (!MediumUnchanged(medium)) {
      LogMediumChanged(s, medium, freshened, "freshened");
      ++failures;
      break;
    }
    const CompressScreen screen{.repaint = set.incrementalRepaint,
                                .banner = BannerMode::Incremental,
                                .label = set.incrementalLabel,
                                .clock = set.incrementalClock,
                                .eraseWidth = set.incrementalEraseWidth};
    const std::string line = IncrementalCommandFor(s.settings, s.workDrive, set, backupDrive);
    const CommandResult result =
        CompressStep(s, set, screen, backupDrive, [&] { return RunAndReport(s, line); });
    if (!result.ok()) ++failures;
    LogFreshenNotes(s, result);
    if (!MediumUnchanged(medium)) {
      LogMediumChanged(s, medium, freshened, "freshened");
      ++failures;
      break;
    }
    if (result.ok()) freshened.emplace_back(set.archive);
  }
  // The freshened archives' names on the backup drive are durable before
  // they are read back and the backup is said to be complete.
  s.pf.dos.SyncFolder(DriveRoot(backupDrive));
  if (MediumUnchanged(medium))
    failures += static_cast<int>(ReadBackMedium(s, backupDrive, writeResults).failed.size());

  LogBackupSummary(s, backupDrive, writeResults);
  if (writeResults == "Y") {
    const char* completed = failures == 0 ? "KXVAULT procedure completed at "
                                          : "KXVAULT procedure completed with errors at ";
    LogLine(s, completed + TimeOnDate(s.pf.devices));
  }
  ShowClock(s.pf.devices, s.pf.screen, s.startDate, s.clockReading);
  PauseSeconds(s.pf, 1);
  FinalScreen(s, kLightCyan,
              failures == 0 ? "Backup of KORVAX Data Completed using PKZIP"
                            : "Backup of KORVAX Data Completed WITH ERRORS using PKZIP");
  return FinishBackup(s, 3, failures > 0);
}

}  // namespace kx
