// The screens that end a run: closing, help and aborted configuration.
#include "console/closing.h"

#include <string>
#include <string_view>

#include "console/clock.h"
#include "console/screen_primitives.h"

namespace kx {

namespace {

// Draws the screen a run ends with, chosen by ShowEnding from the Ending it is given. The help
// screen clears the display and stands alone, while the closing and aborted-configuration screens
// are laid over the standard frame. ShowConfigAborted finishes through EndSession, so both of
// those endings close the channel and leave the same picture. Text goes over boxes already drawn,
// so the drawing order matters.
constexpr std::string_view kClosingCredit = "KXVAULT keeps your KORVAX board safe";

// EndSession's box covers rows 8 to 18 and columns 8 to 72. Text starts in column 10, so a line
// can hold 62 characters before it reaches the right edge.
constexpr ScreenLine kAboutLines[] = {
    {11, kYellow, "KXVAULT backs up and restores a KORVAX bulletin board."},
    {12, kLightCyan, "Each run does one job: /B backup, /R restore, /C setup."},
    {13, kWhite, "Keep your backup disks in a safe place."},
    {14, kLightCyan, "FULL backups build every archive afresh;"},
    {15, kLightCyan, "INCREMENTAL backups freshen the archives already made."},
    {16, kLightCyan, "Settings and the activity log live in \\KXSAVE\\KXVAULT.CFG."},
    {17, kLightCyan, "Run KXVAULT with no switch to see the list of switches."},
};

constexpr std::string_view kHelpCredit = "KORVAX BBS";

struct SwitchLine {
  int row;
  std::string_view label;
  std::string_view initial;
  std::string_view rest;
};
// A label may take at most 12 characters, the width of the blanks it is written over; a longer one
// would overwrite the "=" in column 17.
constexpr SwitchLine kSwitchLines[] = {
    {12, "KXVAULT /C ", "C", "onfigure KXVAULT"},
    {13, "KXVAULT /B", "B", "ackup KORVAX Data"},
    {14, "KXVAULT /R", "R", "estore KXVAULT Backup Data to KORVAX Directories"},
    {15, "KXVAULT /D", "D", "elete KXVAULT Log Messages from CFG"},
};

constexpr std::string_view kHelpCredits[] = {
    "Backs up and restores the board's files",
    "in sixteen ZIP archives on any drive.",
    "Set KXPATH to the board's home path.",
};

// First pass of a switch line: the blanks and "=", then the command word
// with its initial letter picked out.
void SwitchFirstPass(TextScreen& screen, const SwitchLine& line) {
  Locate(screen, line.row, 5);
  SetColor(screen, kCyan, kBlack);
  Print(screen, "            = ");
  SetColor(screen, kLightCyan, kBlack);
  Print(screen, line.initial);
  SetColor(screen, kCyan, kBlack);
  PrintLine(screen, line.rest);
}

// Second pass: the label over the leading blanks.
void SwitchSecondPass(TextScreen& screen, const SwitchLine& line) {
  // Only the foreground changes, so the label keeps the black background set by the first pass.
  SetForeground(screen, kWhite);
  Locate(screen, line.row, 5);
  Print(screen, line.label);
}

}  // namespace

void ShowEnding(const Console& c, std::string_view bbsPath, Ending ending) {
  switch (ending) {
    case Ending::Closing:
      EndSession(c);
      return;
    case Ending::Help:
      ShowHelp(c.pf.screen, bbsPath);
      return;
    case Ending::ConfigAborted:
      ShowConfigAborted(c);
      return;
    case Ending::Quiet:
      return;
  }
}

void EndSession(const Console& c) {
  // Closing comes before the drawing, so an error thrown while drawing cannot leave the file open.
  if (c.pf.channel.IsOpen()) c.pf.channel.Close();
  ShowFrame(c);
  SetColor(c.pf.screen, kWhite, kRed);
  CenterText(c.pf.screen, 4, "Thank you for using KXVAULT");
  SetColor(c.pf.screen, kYellow, kRed);
  DrawCenteredBox(c.pf.screen, 65, 8, 18);
  SetColor(c.pf.screen, kWhite, kRed);
  CenterText(c.pf.screen, 9, kClosingCredit);
  for (const ScreenLine& line : kAboutLines) {
    SetColor(c.pf.screen, line.foreground, kRed);
    Locate(c.pf.screen, line.row, 10);
    PrintLine(c.pf.screen, line.text);
  }
}

void ShowHelp(TextScreen& screen, std::string_view bbsPath) {
  screen.Clear();
  DrawBox(screen, BoxStyle::Wide, 8, 9, 10);
  SetForeground(screen, kYellow);
  CenterText(screen, 9,
             std::string(1, box::kOrnament) + " KXVAULT v2.4 Command Line Switches - " +
                 std::string(kHelpCredit) + " " + box::kOrnament);

  // Rows 12 and 13 get their labels at once; rows 14 and 15 after both
  // first passes.
  SwitchFirstPass(screen, kSwitchLines[0]);
  // The label has to follow its row's first pass, whose blanks would otherwise wipe it.
  SwitchSecondPass(screen, kSwitchLines[0]);
  SwitchFirstPass(screen, kSwitchLines[1]);
  SwitchSecondPass(screen, kSwitchLines[1]);
  SwitchFirstPass(screen, kSwitchLines[2]);
  SwitchFirstPass(screen, kSwitchLines[3]);
  SwitchSecondPass(screen, kSwitchLines[2]);
  SwitchSecondPass(screen, kSwitchLines[3]);

  SetForeground(screen, kLightCyan);
  Locate(screen, 18, 5);
  Print(screen, "KORVAX ");
  SetForeground(screen, kYellow);
  Locate(screen, 18, 14);
  Print(screen, "Ver 3.5 Backup Utility -");

  SetColor(screen, kWhite, kBlack);
  for (int i = 0; i < 3; ++i) {
    // The first credit continues row 18, where the text before it ends in column 37.
    Locate(screen, 18 + i, 39);
    Print(screen, kHelpCredits[i]);
  }

  SetColor(screen, kGreen, kBlack);
  CenterText(screen, 22, "- DOS Environment reports KORVAX Path is valid -");
  SetColor(screen, kLightCyan, kBlack);
  // With its brackets the path must fit in 80 columns: more than 78 characters make CenterText
  // throw. An empty path shows as "[]".
  CenterText(screen, 23, "[" + std::string(bbsPath) + "]");
}

void ShowConfigAborted(const Console& c) {
  ShowFrame(c);
  DrawBox(c.pf.screen, BoxStyle::Wide, 11, 12, 13);
  SetColor(c.pf.screen, kWhite, kBlue);
  CenterText(c.pf.screen, 12, "KXVAULT Configuration aborted as requested");
  // The result is dropped because a key and the timeout both lead to the closing screen, whose
  // frame paints over the box.
  PauseSeconds(c.pf, 3);
  EndSession(c);
}

}  // namespace kx
