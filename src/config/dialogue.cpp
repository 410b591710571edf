// The /C configuration dialogue: nine questions on one screen, the summary
// with its confirmation, and the write of the twelve setting lines.
#include "config/dialogue.h"

#include <array>
#include <string>
#include <string_view>

#include "config/settings_file.h"
#include "console/clock.h"
#include "console/screen_primitives.h"
#include "console/status_line.h"
#include "platform/os/cp437.h"

namespace kx {

namespace {

constexpr std::string_view kEscKey = "\x1b";
constexpr int kPromptColumn = 5;

constexpr std::string_view kDialogueHeading = "\xF0 KXVAULT Configuration \xF0";
constexpr std::string_view kDrivePrompt = "Enter Drive letter to Back up to (A..H)";
constexpr int kDriveRow = 8;
constexpr int kMessageRow = 7;
constexpr int kSpaceRow = 9;
constexpr std::string_view kSpaceLabel = "Destination Drive Space Available";

// Where the dialogue goes after a question.
enum class Next {
  Ask,        // on to the next question
  StartOver,  // drive C has too little space: the questions start again
  Abort,      // Esc: the dialogue is abandoned
};

// A one-key question: its prompt (in coloured pieces), the two keys it takes
// with the value stored and the echo shown, and whether Esc abandons the
// dialogue (otherwise Esc is a wrong key like any other).
struct PromptPiece {
  int foreground;
  std::string_view text;
};
struct Choice {
  char key;  // upper case; the lower-case key is taken too
  std::string_view value;
  std::string_view echo;
  int echoColour;
};
struct KeyQuestion {
  int row;
  std::array<PromptPiece, 5> prompt;
  std::array<Choice, 2> choices;
  bool escAborts;
  std::string BackupSettings::*field;
};

constexpr KeyQuestion kKeyQuestions[] = {
    {10,
     {{{kYellow, "Do you want KXVAULT to write results to KXVAULT.CFG? (Y/N)"}}},
     {{{'Y', "Y", "YES", kWhite}, {'N', "N", "NO", kWhite}}},
     false,
     &BackupSettings::writeResults},
    {11,
     {{{kYellow, "Do you want a FULL or INCREMENTAL backup? (F/I)"}}},
     {{{'F', "F", "FULL", kLightMagenta}, {'I', "I", "INCREMENTAL", kWhite}}},
     true,
     &BackupSettings::backupProcedure},
    // The date format is held in the form the file takes; the echo shows
    // the working form of the answer.
    {12,
     {{{kYellow, "Preferred DATE format "},
       {kLightCyan, "A "},
       {kYellow, "= dd-mm-yy - "},
       {kLightCyan, "B "},
       {kYellow, "= mm-dd-yy"}}},
     {{{'A', "DD-MM-YY", "dd-mm-yy", kWhite}, {'B', "MM-DD-YY", "mm-dd-yy", kWhite}}},
     true,
     &BackupSettings::dateFormat},
    {13,
     {{{kYellow, "Do you want Audio for Backup/Restoration complete? (Y/N)"}}},
     {{{'Y', "Y", "YES", kWhite}, {'N', "N", "NO", kWhite}}},
     false,
     &BackupSettings::audioAlert},
    {14,
     {{{kYellow, "Do you want to backup CALLERS and HEYSYSOP Logs? (Y/N)"}}},
     {{{'Y', "Y", "YES", kWhite}, {'N', "N", "NO", kWhite}}},
     false,
     &BackupSettings::backupCallerLogs},
};

// A directory question: the default shown before the prompt is BbsPath +
// shownSuffix, an empty answer gives BbsPath + emptySuffix. The echo goes to
// the input column unless echoColumn names another.
struct DirQuestion {
  int row;
  std::string_view prompt;
  std::string_view shownSuffix;
  std::string_view emptySuffix;
  int echoColumn;  // 0: the input column
  std::string BackupSettings::*field;
};

constexpr DirQuestion kDirQuestions[] = {
    {16, "KORVAX HOME Directory (Default: \\KX) ", "", "\\", 0, &BackupSettings::homeDir},
    {17, "KORVAX WORK Directory (Default: \\KX\\WORK) ", "\\WORK", "\\WORK\\", 0,
     &BackupSettings::workDir},
    {18, "KORVAX DISPLAY Directory (Default: \\KX\\DISPLAY) ", "\\DISPLAY\\", "\\DISPLAY\\", 68,
     &BackupSettings::displayDir},
};

// A directory answer is typed in a field that ends inside the frame and
// scrolls; it takes the longest DOS path.
constexpr int kFieldEnd = 79;
constexpr std::size_t kLongestDosPath = 63;

constexpr std::string_view kSummaryQuestion = "Is all backup information correct (Y/N)";
constexpr std::string_view kCompleteText =
    "KXVAULT Configuration complete. Type KXVAULT /B to backup KX Data";

// The column two after the last character of a prompt written at column 5.
int EchoColumn(std::size_t promptLength) {
  return kPromptColumn + static_cast<int>(promptLength) + 1;
}

void PrintAt(Session& s, int row, int column, int foreground, std::string_view text) {
  SetColor(s.pf.screen, foreground, kBlue);
  Locate(s.pf.screen, row, column);
  Print(s.pf.screen, text);
}

bool IsKey(const std::string& key, char upper) {
  return key.size() == 1 && UpperAscii(key[0]) == upper;
}

void DrawDialogueScreen(Session& s) {
  ShowStatusLine(ConsoleOf(s));
  ShowFrame(ConsoleOf(s));
  SetColor(s.pf.screen, kWhite, kRed);
  CenterText(s.pf.screen, 4, kDialogueHeading);
}

// The drive question's answer: the letter taken when next is Ask.
struct DriveAnswer {
  Next next;
  char letter = 0;
};

// The drive question. A drive from C on must have room; drive C without it
// starts the dialogue over, another drive asks again.
DriveAnswer AskDrive(Session& s) {
  PrintAt(s, kDriveRow, kPromptColumn, kYellow, kDrivePrompt);
  const int echoColumn = EchoColumn(kDrivePrompt.size());
  for (;;) {
    const std::string key = WaitKeyWithClock(s.pf, s.startDate, s.clockReading);
    if (key == kEscKey) return {.next = Next::Abort};
    if (key.size() != 1) continue;
    const char letter = UpperAscii(key[0]);
    if (letter < 'A' || letter > 'H') continue;  // ignored without a beep
    const std::string driveText(1, letter);
    if (letter >= 'C') {
      std::string result;
      CheckBackupDrive(s, driveText + ":", result);
      if (result != "OK") {
        if (letter == 'C') return {.next = Next::StartOver};
        SetColor(s.pf.screen, kWhite, kBlue);
        CenterText(s.pf.screen, kMessageRow,
                   "There is not enough space chosen Drive " + driveText + ":\\. Please retype");
        continue;
      }
    }
    PrintAt(s, kDriveRow, echoColumn, kWhite, driveText + ":\\");
    return {.next = Next::Ask, .letter = letter};
  }
}

void ShowSpaceAvailable(Session& s) {
  PrintAt(s, kSpaceRow, kPromptColumn, kYellow, kSpaceLabel);
  SetForeground(s.pf.screen, kWhite);
  Print(s.pf.screen, FormatFreeBytes(s.freeBytes));
  SetForeground(s.pf.screen, kYellow);
  Print(s.pf.screen, " bytes");
}

// One key question; false when Esc abandons the dialogue.
bool AskKeyQuestion(Session& s, const KeyQuestion& q, BackupSettings& answers) {
  Locate(s.pf.screen, q.row, kPromptColumn);
  std::size_t promptLength = 0;
  for (const PromptPiece& piece : q.prompt) {
    if (piece.text.empty()) continue;
    SetColor(s.pf.screen, piece.foreground, kBlue);
    Print(s.pf.screen, piece.text);
    promptLength += piece.text.size();
  }
  const int echoColumn = EchoColumn(promptLength);
  for (;;) {
    const std::string key = WaitKeyWithClock(s.pf, s.startDate, s.clockReading);
    if (q.escAborts && key == kEscKey) return false;
    for (const Choice& choice : q.choices) {
      if (!IsKey(key, choice.key)) continue;
      answers.*q.field = choice.value;
      PrintAt(s, q.row, echoColumn, choice.echoColour, choice.echo);
      return true;
    }
    WrongKeyBeep(s.pf.devices, s.pf.screen);
  }
}

// The clock runs while a line is typed; the line editor writes at the cursor
// in the colours in force, so both are put back after each redraw.
void ShowClockKeepingCursor(Session& s) {
  TextScreen& screen = s.pf.screen;
  const int row = screen.CursorRow();
  const int column = screen.CursorColumn();
  const unsigned char attr = screen.Attribute();
  ShowClock(s.pf.devices, s.pf.screen, s.startDate, s.clockReading);
  const int blink = (attr & 0x80) != 0 ? 16 : 0;
  screen.SetColor((attr & 0x0F) + blink, (attr >> 4) & 0x07);
  screen.Locate(row, column);
}

void AskDirectory(Session& s, const DirQuestion& q, BackupSettings& answers) {
  const int inputColumn = kPromptColumn + static_cast<int>(q.prompt.size());
  PrintAt(s, q.row, inputColumn, kWhite, s.bbsPath + std::string(q.shownSuffix));
  PrintAt(s, q.row, kPromptColumn, kYellow, q.prompt);
  SetColor(s.pf.screen, kWhite, kBlue);  // the cursor stands at the input column
  const std::string typed =
      ReadLine(s.pf, {.maxLength = kLongestDosPath,
                      .lastColumn = kFieldEnd,
                      .eachPass = [&s] { ShowClockKeepingCursor(s); },
                      .full = [&s] { WrongKeyBeep(s.pf.devices, s.pf.screen); }});
  std::string value;
  if (typed.empty()) {
    value = s.bbsPath + std::string(q.emptySuffix);
  } else {
    value = typed.back() == '\\' ? typed : typed + "\\";
  }
  value = UpperAscii(value);
  answers.*q.field = value;
  // The field is blanked first: a shorter answer leaves nothing of the
  // default or of the typed line beside it. The echo stays inside the frame.
  PrintAt(s, q.row, inputColumn, kWhite, std::string(kFieldEnd - inputColumn + 1, ' '));
  const int echoColumn = q.echoColumn != 0 ? q.echoColumn : inputColumn;
  PrintAt(s, q.row, echoColumn, kWhite,
          value.substr(0, static_cast<std::size_t>(kFieldEnd - echoColumn + 1)));
}

// Steps through the nine questions: Ask when all are answered.
Next AskQuestions(Session& s, BackupSettings& answers) {
  DrawDialogueScreen(s);
  const DriveAnswer drive = AskDrive(s);
  if (drive.next != Next::Ask) return drive.next;
  answers.backupDrive = std::string(1, drive.letter);
  if (drive.letter != 'A' && drive.letter != 'B') ShowSpaceAvailable(s);
  SetColor(s.pf.screen, kBlue, kBlue);
  CenterText(s.pf.screen, kMessageRow, std::string(61, ' '));
  for (const KeyQuestion& q : kKeyQuestions) {
    if (!AskKeyQuestion(s, q, answers)) return Next::Abort;
  }
  for (const DirQuestion& q : kDirQuestions) AskDirectory(s, q, answers);
  return Next::Ask;
}

// The summary screen; true when the operator confirms it.
bool ConfirmSummary(Session& s, const BackupSettings& answers) {
  s.pf.screen.Clear();
  ShowFrame(ConsoleOf(s));
  ShowSettingsSummary(s.pf.screen, SummaryValues(answers));
  SetColor(s.pf.screen, kYellow, kBlue);
  DrawCenteredBox(s.pf.screen, 59, 17, 19);
  SetColor(s.pf.screen, kLightCyan, kBlue);
  CenterText(s.pf.screen, 18, kSummaryQuestion);
  for (;;) {
    const std::string key = WaitKeyWithClock(s.pf, s.startDate, s.clockReading);
    if (IsKey(key, 'Y')) return true;
    if (IsKey(key, 'N')) return false;
    WrongKeyBeep(s.pf.devices, s.pf.screen);
  }
}

void ShowConfigComplete(Session& s) {
  s.pf.screen.Clear();
  ShowFrame(ConsoleOf(s));
  SetColor(s.pf.screen, kYellow, kBlue);
  DrawCenteredBox(s.pf.screen, 71, 11, 13);
  SetColor(s.pf.screen, kLightCyan, kBlue);
  CenterText(s.pf.screen, 12, kCompleteText);
  PauseSeconds(s.pf, 3);
}

// Asks the refusal test about the drive answered, with the answers as the
// settings it judges.
std::optional<DriveRefusal> RefusalOf(const Session& s, const BackupSettings& answers,
                                      const DriveRefusalTest& refusal) {
  if (!refusal) return std::nullopt;
  return refusal(s.pf.dos, s.workDrive, answers, answers.backupDrive);
}

// A refused drive ends the run as a drive that does not exist does: the
// entry in the log, then a drive error screen for ten seconds (the one the
// backup shows for the same drive).
RunOutcome RefuseDrive(Session& s, const DriveRefusal& refused) {
  s.pf.screen.Clear();
  LogLine(s, refused.logText + ". Configuration aborted! " +
                 StampNow(s.pf.devices, s.settings.dateFormat));
  ShowDriveErrorScreen(ConsoleOf(s), kYellow, kWhite, refused.screenText);
  PauseSeconds(s.pf, 10);
  return {.ending = Ending::Quiet, .warning = refused.logText};
}

}  // namespace

RunOutcome ConfigDialogue(Session& s, const DriveRefusalTest& refusal) {
  // Only the reserved lines are carried over from the settings as held.
  const std::array<std::string, 3> reserved = s.settings.reservedLines;
  for (;;) {
    BackupSettings answers;
    answers.reservedLines = reserved;
    const Next next = AskQuestions(s, answers);
    if (next == Next::Abort) return {.ending = Ending::ConfigAborted};
    if (next == Next::StartOver) continue;
    if (const auto refused = RefusalOf(s, answers, refusal)) return RefuseDrive(s, *refused);
    if (!ConfirmSummary(s, answers)) continue;
    WriteSettings(s, answers);
    s.settings = answers;
    ShowConfigComplete(s);
    return {.ending = Ending::Closing};
  }
}

}  // namespace kx
