// The screens that end a run: closing, help and aborted configuration.
#include "console/closing.h"

#include <string>
#include <string_view>

#include "console/clock.h"
#include "console/screen_primitives.h"

namespace kx {

namespace {

constexpr std::string_view kClosingCredit = "KXVAULT keeps your KORVAX board safe";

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
void SwitchFirstPass(Session& s, const SwitchLine& line) {
  Locate(s, line.row, 5);
  SetColor(s, kCyan, kBlack);
  Print(s, "            = ");
  SetColor(s, kLightCyan, kBlack);
  Print(s, line.initial);
  SetColor(s, kCyan, kBlack);
  PrintLine(s, line.rest);
}

// Second pass: the label over the leading blanks.
void SwitchSecondPass(Session& s, const SwitchLine& line) {
  SetForeground(s, kWhite);
  Locate(s, line.row, 5);
  Print(s, line.label);
}

}  // namespace

void ShowEnding(Session& s, Ending ending) {
  switch (ending) {
    case Ending::Closing:
      EndSession(s);
      return;
    case Ending::Help:
      ShowHelp(s);
      return;
    case Ending::ConfigAborted:
      ShowConfigAborted(s);
      return;
    case Ending::Quiet:
      return;
  }
}

void EndSession(Session& s) {
  if (s.pf.channel.IsOpen()) s.pf.channel.Close();
  ShowFrame(s);
  SetColor(s, kWhite, kRed);
  CenterText(s, 4, "Thank you for using KXVAULT");
  SetColor(s, kYellow, kRed);
  DrawCenteredBox(s, 65, 8, 18);
  SetColor(s, kWhite, kRed);
  CenterText(s, 9, kClosingCredit);
  for (const ScreenLine& line : kAboutLines) {
    SetColor(s, line.foreground, kRed);
    Locate(s, line.row, 10);
    PrintLine(s, line.text);
  }
}

void ShowHelp(Session& s) {
  s.pf.screen.Clear();
  DrawBox(s, BoxStyle::Wide, 8, 9, 10);
  SetForeground(s, kYellow);
  CenterText(s, 9,
             std::string(1, box::kOrnament) + " KXVAULT v2.4 Command Line Switches - " +
                 std::string(kHelpCredit) + " " + box::kOrnament);

  // Rows 12 and 13 get their labels at once; rows 14 and 15 after both
  // first passes.
  SwitchFirstPass(s, kSwitchLines[0]);
  SwitchSecondPass(s, kSwitchLines[0]);
  SwitchFirstPass(s, kSwitchLines[1]);
  SwitchSecondPass(s, kSwitchLines[1]);
  SwitchFirstPass(s, kSwitchLines[2]);
  SwitchFirstPass(s, kSwitchLines[3]);
  SwitchSecondPass(s, kSwitchLines[2]);
  SwitchSecondPass(s, kSwitchLines[3]);

  SetForeground(s, kLightCyan);
  Locate(s, 18, 5);
  Print(s, "KORVAX ");
  SetForeground(s, kYellow);
  Locate(s, 18, 14);
  Print(s, "Ver 3.5 Backup Utility -");

  SetColor(s, kWhite, kBlack);
  for (int i = 0; i < 3; ++i) {
    Locate(s, 18 + i, 39);
    Print(s, kHelpCredits[i]);
  }

  SetColor(s, kGreen, kBlack);
  CenterText(s, 22, "- DOS Environment reports KORVAX Path is valid -");
  SetColor(s, kLightCyan, kBlack);
  CenterText(s, 23, "[" + s.bbsPath + "]");
}

void ShowConfigAborted(Session& s) {
  ShowFrame(s);
  DrawBox(s, BoxStyle::Wide, 11, 12, 13);
  SetColor(s, kWhite, kBlue);
  CenterText(s, 12, "KXVAULT Configuration aborted as requested");
  PauseSeconds(s, 3);
  EndSession(s);
}

}  // namespace kx
