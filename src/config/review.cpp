// The settings summary shared by the dialogue and the review, the /C
// review of an existing configuration, and the choice between the two.
#include <array>
#include <string>
#include <string_view>

#include "config/dialogue.h"
#include "config/settings_file.h"
#include "console/clock.h"
#include "console/screen_primitives.h"
#include "console/status_line.h"
#include "platform/os/cp437.h"
#include "platform/os/run_error.h"

namespace kx {

namespace {

struct SummaryRow {
  int row;
  std::string_view label;
};
constexpr std::array<SummaryRow, 9> kSummaryRows = {{
    {7, "Selected Backup Drive"},
    {8, "Write Results to file"},
    {9, "DATE Format"},
    {10, "Backup Procedure"},
    {11, "Audio alert"},
    {12, "Backup CALLERS/HEYSYSOP Logs"},
    {14, "KORVAX HOME Directory"},
    {15, "KORVAX WORK Directory"},
    {16, "KORVAX DISPLAY Directory"},
}};
constexpr int kLabelColumn = 20;
constexpr std::size_t kLabelWidth = 31;
// A value starts at column 54 and stops at column 79, inside the frame, as
// the dialogue's echo of a folder does.
constexpr std::size_t kValueWidth = 79 - 54 + 1;

constexpr std::string_view kReviewHeading = "\xF0 Current Configuration \xF0";
constexpr std::string_view kChangeQuestion = "Do you wish to change your Backup details? (Y/N)";

std::string YesNo(const std::string& value) { return value == "Y" ? "YES" : "NO"; }

void DrawReviewScreen(Session& s) {
  ShowStatusLine(ConsoleOf(s));
  ShowFrame(ConsoleOf(s));
  SetColor(s.pf.screen, kWhite, kRed);
  CenterText(s.pf.screen, 4, kReviewHeading);
  ShowSettingsSummary(s.pf.screen, SummaryValues(s.settings));
  SetColor(s.pf.screen, kLightCyan, kBlue);
  DrawCenteredBox(s.pf.screen, 52, 17, 19);
  SetColor(s.pf.screen, kYellow, kBlue);
  CenterText(s.pf.screen, 18, kChangeQuestion);
}

// Reads the twelve setting lines; false when the file ends before them
// (for instance a file that the log started, holding log entries only). The
// settings are then left as they were before the read.
bool ReadCompleteSettings(Session& s) {
  const BackupSettings held = s.settings;
  try {
    ReadSettings(s);
    return true;
  } catch (const RunError& e) {
    if (e.error != DosError::InputPastEnd) throw;
  }
  s.pf.channel.Close();
  s.settings = held;
  return false;
}

}  // namespace

RunOutcome RunConfigCommand(Session& s, const DriveRefusalTest& refusal) {
  if (!s.pf.dos.Exists("\\KXSAVE\\KXVAULT.CFG") || !ReadCompleteSettings(s)) {
    return ConfigDialogue(s, refusal);
  }
  return ReviewConfig(s, refusal);
}

std::array<std::string, 9> SummaryValues(const BackupSettings& b) {
  // Only the results line is compared in capitals, and it shows its own
  // letter: a stored "y" reads "yES".
  const std::string results = b.writeResults + (UpperAscii(b.writeResults) == "Y" ? "ES" : "O");
  return {
      b.backupDrive + ":\\",
      results,
      b.dateFormat.substr(0, 2) == "DD" ? "DD-MM-YY" : "MM-DD-YY",
      b.backupProcedure == "F" ? "FULL" : "INCREMENTAL",
      YesNo(b.audioAlert),
      YesNo(b.backupCallerLogs),
      b.homeDir,
      b.workDir,
      b.displayDir,
  };
}

void ShowSettingsSummary(TextScreen& screen, const std::array<std::string, 9>& values) {
  for (std::size_t i = 0; i < kSummaryRows.size(); ++i) {
    std::string label(kSummaryRows[i].label);
    label.resize(kLabelWidth, ' ');
    SetColor(screen, kWhite, kBlue);
    Locate(screen, kSummaryRows[i].row, kLabelColumn);
    Print(screen, label + "=> ");
    SetColor(screen, kYellow, kBlue);
    Print(screen, values[i].substr(0, kValueWidth));
  }
}

RunOutcome ReviewConfig(Session& s, const DriveRefusalTest& refusal) {
  for (;;) {
    DrawReviewScreen(s);
    const std::string key = WaitKeyWithClock(s.pf, s.startDate, s.clockReading);
    if (key == "Y" || key == "y") return ConfigDialogue(s, refusal);
    if (key == "N" || key == "n" || key == "\x1b") return {.ending = Ending::Closing};
    WrongKeyBeep(s.pf.devices, s.pf.screen);
  }
}

}  // namespace kx
