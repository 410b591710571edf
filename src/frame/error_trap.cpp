// The one failure handler of the run: logs the failure and shows a screen
// for some numbers; the run then ends with that screen standing.
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_file.h"
#include "console/clock.h"
#include "console/screen_primitives.h"
#include "console/status_line.h"
#include "frame/startup.h"
#include "platform/os/cp437.h"
#include "platform/os/run_error.h"

namespace kx {

namespace {

constexpr const char* kFullFirst = "You must run a FULL backup before INCREMENTAL! ";
constexpr std::string_view kMissingDirWarning =
    "WARNING!!! KXVAULT sub-directory not found. Halting!!!";

enum class TrapScreen { None, DriveMissing, Diskette, Directory, WorkDirectory };

struct TrapBranch {
  std::vector<std::string> logLines;
  TrapScreen screen = TrapScreen::None;
};

// The log entries and the screen for an error number; d is the backup
// drive letter, st the stamp.
TrapBranch BranchFor(DosError n, const std::string& d, const std::string& st) {
  switch (n) {
    case DosError::IllegalFunctionCall:
      return {};
    case DosError::BadFileNumber:
    case DosError::FileNotFound:
    case DosError::BadFileName:
      return {{kFullFirst + st}};
    case DosError::BadFileMode:
      return {{"KXVAULT reference file not found. Run FULL Backup! " + st}};
    case DosError::DeviceIoError:
      return {{"Backup disk " + d + ": not found on " + st + ". Back aborted!"}};
    case DosError::DiskFull:
      return {{"The backup diskette is full! " + st + ". Back aborted!"}};
    case DosError::DeviceUnavailable:
      return {{"Backup drive " + d + ": not found at " + st + ". Backup aborted!"},
              TrapScreen::DriveMissing};
    case DosError::DiskNotReady:
      return {{"Backup disk " + d + ": not found or media error. Backup aborted! " + st},
              TrapScreen::Diskette};
    case DosError::DiskMediaError:
      return {{"Backup disk " + d + ": not formatted on " + st}};
    case DosError::PathFileAccessError:
      return {{"Path access error. Directory not found or duplicated! " + st},
              TrapScreen::Directory};
    case DosError::PathNotFound:
      return {{}, TrapScreen::WorkDirectory};
    default:
      return {{"(" + std::to_string(NumberOf(n)) + ")" + ". An unknown error occurred on " + st,
               "Please report ERROR NUMBER in brackets to Author or Distributor. Thank you."}};
  }
}

// A wide box on rows 10 to 12 with a message on its middle row.
void BoxedMessage(Session& s, int foreground, std::string_view text) {
  DrawBox(s.pf.screen, BoxStyle::Wide, 10, 11, 12);
  SetColor(s.pf.screen, foreground, kBlue);
  CenterText(s.pf.screen, 11, text);
}

void ShowTrapScreen(Session& s, TrapScreen screen, const std::string& d) {
  switch (screen) {
    case TrapScreen::None:
      return;
    case TrapScreen::DriveMissing:
      ShowFrame(ConsoleOf(s));
      BoxedMessage(s, kWhite, "Backup drive " + d + ": does not exist!");
      break;
    case TrapScreen::Diskette:
      ShowDriveErrorScreen(ConsoleOf(s), kYellow, kWhite,
                           "A formatted diskette must be in the backup drive!");
      break;
    case TrapScreen::Directory:
      ShowDriveErrorScreen(ConsoleOf(s), kWhite, kLightCyan,
                           "You may be trying to create a directory that exists!");
      break;
    case TrapScreen::WorkDirectory:
      // On the cleared screen: nothing is logged, the file lies in the
      // missing folder.
      SetColor(s.pf.screen, kYellow, kBlack);
      CenterText(s.pf.screen, 10, kMissingDirWarning);
      break;
  }
  PauseSeconds(s.pf, 10);
}

// Writes a branch's log lines. False when \KXSAVE is missing: the log cannot
// be written and the run halts with the work directory warning instead of
// the branch's screen.
bool WriteLogLines(Session& s, const std::vector<std::string>& lines) {
  try {
    for (const std::string& line : lines) LogLine(s, line);
  } catch (const RunError& e) {
    if (e.error != DosError::PathNotFound) throw;
    return false;
  }
  return true;
}

}  // namespace

RunOutcome ErrorTrap(Session& s, DosError error) {
  try {
    const std::string stamp = StampNow(s.pf.devices, s.settings.dateFormat);
    const std::string drive = UpperAscii(s.settings.backupDrive);
    s.pf.screen.Clear();
    const TrapBranch branch = BranchFor(error, drive, stamp);
    const bool logged = WriteLogLines(s, branch.logLines);
    ShowTrapScreen(s, logged ? branch.screen : TrapScreen::WorkDirectory, drive);
  } catch (const RunError& e) {
    // The trap is not entered a second time.
    return {.ending = Ending::Quiet,
            .note = "error " + std::to_string(e.Number()) + " while handling error " +
                    std::to_string(NumberOf(error))};
  }
  return {.ending = Ending::Quiet};
}

}  // namespace kx
