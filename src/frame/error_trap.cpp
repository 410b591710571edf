// The one failure handler of the run: logs the failure, shows a screen for
// some numbers, and ends the run.
#include <string>
#include <vector>

#include "config/settings_file.h"
#include "console/clock.h"
#include "console/screen_primitives.h"
#include "console/status_line.h"
#include "frame/startup.h"
#include "platform/cp437.h"
#include "platform/run_error.h"

namespace kx {

namespace {

constexpr const char* kFullFirst = "You must run a FULL backup before INCREMENTAL! ";

enum class TrapScreen { None, DriveMissing, Diskette, Directory, WorkDirectory };

struct TrapBranch {
  std::vector<std::string> logLines;
  TrapScreen screen = TrapScreen::None;
};

// The log entries and the screen for an error number; d is the backup
// drive letter, st the stamp.
TrapBranch BranchFor(int n, const std::string& d, const std::string& st) {
  switch (n) {
    case 5:
      return {};
    case 52:
    case 53:
    case 64:
      return {{kFullFirst + st}};
    case 54:
      return {{"KXVAULT reference file not found. Run FULL Backup! " + st}};
    case 57:
      return {{"Backup disk " + d + ": not found on " + st + ". Back aborted!"}};
    case 61:
      return {{"The backup diskette is full! " + st + ". Back aborted!"}};
    case 68:
      return {{"Backup drive " + d + ": not found at " + st + ". Backup aborted!"},
              TrapScreen::DriveMissing};
    case 71:
      return {{"Backup disk " + d + ": not found or media error. Backup aborted! " + st},
              TrapScreen::Diskette};
    case 72:
      return {{"Backup disk " + d + ": not formatted on " + st}};
    case 75:
      return {{"Path access error. Directory not found or duplicated! " + st},
              TrapScreen::Directory};
    case 76:
      return {{}, TrapScreen::WorkDirectory};
    default:
      return {{"(" + std::to_string(n) + ")" + ". An unknown error occurred on " + st,
               "Please report ERROR NUMBER in brackets to Author or Distributor. Thank you."}};
  }
}

// A wide box on rows 10 to 12 with a message on its middle row.
void BoxedMessage(Session& s, int foreground, std::string_view text) {
  DrawBox(s, 2, 10, 11, 12);
  SetColor(s, foreground, kBlue);
  CenterText(s, 11, text);
}

void ShowTrapScreen(Session& s, TrapScreen screen, const std::string& d) {
  switch (screen) {
    case TrapScreen::None:
      return;
    case TrapScreen::DriveMissing:
      ShowFrame(s);
      BoxedMessage(s, kWhite, "Backup drive " + d + ": does not exist!");
      break;
    case TrapScreen::Diskette:
      ShowStatusLine(s);
      SetColor(s, kYellow, kRed);
      CenterText(s, 2, "Drive Error");
      BoxedMessage(s, kWhite, "A formatted diskette must be in the backup drive!");
      break;
    case TrapScreen::Directory:
      ShowStatusLine(s);
      SetColor(s, kWhite, kRed);
      CenterText(s, 2, "Drive Error");
      BoxedMessage(s, kLightCyan, "You may be trying to create a directory that exists!");
      break;
    case TrapScreen::WorkDirectory:
      DrawWorkDirectoryWarning(s);
      break;
  }
  PauseSeconds(s, 10);
}

}  // namespace

void ErrorTrap(Session& s, int errorNumber) {
  try {
    const std::string stamp = StampNow(s);
    const std::string drive = UpperAscii(s.settings.backupDrive);
    s.pf.screen.Clear();
    const TrapBranch branch = BranchFor(errorNumber, drive, stamp);
    for (const std::string& line : branch.logLines) LogLine(s, line);
    ShowTrapScreen(s, branch.screen, drive);
  } catch (const RunError& e) {
    // The trap is not entered a second time.
    EndRun("error " + std::to_string(e.number) + " while handling error " +
           std::to_string(errorNumber));
  }
  EndRun();
}

}  // namespace kx
