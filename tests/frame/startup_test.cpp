/*
 * Follows a start from the raw arguments to the screen it ends on. CommandTail joins the arguments
 * into one upper-case text and CommandFor picks the command from its first two characters; both
 * are tested alone before whole runs are made. Those runs cover help, an unset, unusable or
 * overlong KXPATH, a missing \KXSAVE and the choice of the work drive.
 */
#include "frame/startup.h"

#include <gtest/gtest.h>

#include "support/scenario.h"

namespace kx {
namespace {

using testing::CompareGolden;
using testing::FakeDevices;
using testing::RunKxvault;
using testing::TempDrives;

TEST(CommandTail, JoinsArgumentsSkipsLeadingBlanksOnlyAndUpperCases) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;
  };
  // Arguments are joined by one blank, so two empty ones before "/c" give two leading blanks,
  // which are dropped. A leading tab is no blank and stays, as do blanks at the end.
  const Case cases[] = {
      {{}, ""},           {{"/b"}, "/B"},
      {{"  /l"}, "/L"},   {{"", "", "/c"}, "/C"},
      {{"\t/B"}, "\t/B"}, {{"/r", "now", "x"}, "/R NOW X"},
      {{"/d  "}, "/D  "}, {{"\xE4/x"}, "\xE4/X"},  // only a to z change
  };
  for (const Case& c : cases) EXPECT_EQ(CommandTail(c.args), c.tail);
}

TEST(CommandFor, TakesTheFirstTwoCharactersOfTheTail) {
  struct Case {
    std::vector<std::string> args;
    Command command;
  };
  // "/Lview more" still lists the log, because what follows the second character is ignored. A
  // tail shorter than two characters, or one that starts with a tab, falls through to help.
  const Case cases[] = {
      {{"/B"}, Command::Backup},    {{"/b"}, Command::Backup},
      {{"/C"}, Command::Configure}, {{"/d"}, Command::PurgeLog},
      {{"  /l"}, Command::ListLog}, {{"/Lview", "more"}, Command::ListLog},
      {{"/R"}, Command::Restore},   {{"/X"}, Command::Help},
      {{"/"}, Command::Help},       {{}, Command::Help},
      {{"\t/B"}, Command::Help},    {{"B/"}, Command::Help},
      {{"-B"}, Command::Help},      {{" ", "/R"}, Command::Restore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandFor(CommandTail(c.args)), c.command) << CommandTail(c.args);
  }
}

// A start drive C: with \KXSAVE.
struct Board {
  FakeDevices dev;
  TempDrives drives;
  Board() {
    drives.Map('C');
    drives.WriteFile('C', "KXSAVE/keep", "");
  }
};

TEST(StartUp, HelpScreenForAnUnknownSwitchShowsKxpathAsGiven) {
  for (const char* arg : {"/X", "\t/L"}) {
    Board b;
    const auto r = RunKxvault(b.dev, b.drives, 'C', {arg}, "C:\\KX");
    EXPECT_EQ(r.note, "") << arg;
    EXPECT_EQ(CompareGolden(r.screen, "frame_help"), "") << arg;
    EXPECT_EQ(r.currentDir, "C:\\KXSAVE");
  }
  Board b;
  const auto r = RunKxvault(b.dev, b.drives, 'C', {}, "c:\\Some Board\\");
  // KXPATH is shown as it was given, with its small letters and closing backslash kept.
  EXPECT_EQ(testing::TextAt(r.screen, 23, 32, 18), " [c:\\Some Board\\] ");
}

TEST(StartUp, TooLongKxpathEndsOnAClearedScreenWithNothingLogged) {
  Board b;
  // The 79 characters are too many for the help screen, and the run must end without a note or a
  // log file.
  const auto r = RunKxvault(b.dev, b.drives, 'C', {"/?"}, std::string(79, 'P'));
  EXPECT_EQ(r.note, "");
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(r.screen.RowText(row), std::string(80, ' '));
  EXPECT_FALSE(std::filesystem::exists(b.drives.Root('C') / "KXSAVE" / "KXVAULT.CFG"));
}

TEST(StartUp, WithoutKxpathShowsThePathErrorFor15SecondsWhateverTheSwitch) {
  for (const char* arg : {"/B", "/C", "/X"}) {
    Board b;
    // Ten seconds before midnight on the last day of the year, so the 15 second wait ends at
    // 00:00:05 on the next day and must not be upset by the change of date.
    b.dev.SetNow(1999, 12, 31, 23, 59, 50);
    const auto r = RunKxvault(b.dev, b.drives, 'C', {arg}, std::nullopt, "\\KXSAVE");
    EXPECT_EQ(CompareGolden(r.screen, "frame_path_error"), "") << arg;
    EXPECT_NEAR(b.dev.SecondsWaited(), 15, 0.01);
  }
  Board b;
  b.dev.Keys({"q"});
  RunKxvault(b.dev, b.drives, 'C', {"/B"}, "");  // an empty KXPATH counts as unset
  EXPECT_LT(b.dev.SecondsWaited(), 15);
}

// A KXPATH holding a control character counts as unset: /C would otherwise
// take it as the default folders and write it into the settings file.
TEST(StartUp, KxpathWithControlCharactersShowsThePathError) {
  // The "2" in the last text is written as \x32 because a hex escape takes in every hex digit that
  // follows, and \x9b2 would be read as one number.
  const char* const refused[] = {
      "C:\\KX\r\n",          "C:\\KX\n", "C:\\K\tX", "C:\\KX\x1b]0;t\x07", "C:\\KX\x7f",
      "C:\\KX\xc2\x9b\x32J",  // the C1 CSI in UTF-8, then "2J"
  };
  for (const char* kxpath : refused) {
    Board b;
    b.dev.SetNow(1999, 12, 31, 23, 59, 50);
    // StartUp is called directly here because the test needs the RunEnd with its kind and error
    // text as well as the screen.
    Platform pf{b.dev, Dos(b.drives.Roots(), 'C'), TextScreen{}, {}, KX_BIN_DIR};
    const RunEnd end = StartUp(pf, {"/C"}, kxpath);
    EXPECT_EQ(CompareGolden(pf.screen, "frame_path_error"), "") << ::testing::PrintToString(kxpath);
    EXPECT_EQ(end.kind, EndKind::ErrorScreen);
    EXPECT_TRUE(end.errorScreen.starts_with("KXPATH holds a control character")) << end.errorScreen;
    EXPECT_FALSE(std::filesystem::exists(b.drives.Root('C') / "KXSAVE" / "KXVAULT.CFG"));
  }
  Board b;  // letters beyond ASCII are no control characters
  const auto r = RunKxvault(b.dev, b.drives, 'C', {"/X"}, "C:\\K\xc3\x84", "\\KXSAVE");
  const std::string row = testing::RowText(r.screen, 23);
  EXPECT_NE(row.find("[C:\\K\x8e]"), std::string::npos) << row;  // code page 437
}

TEST(StartUp, MissingWorkDirectoryShowsTheWarningEvenWithoutKxpath) {
  // The missing folder is reported ahead of the unset KXPATH: both rounds show the warning with
  // its 10 second wait, not the path error with its 15.
  for (std::optional<std::string> kxpath :
       {std::optional<std::string>("C:\\KX"), std::optional<std::string>()}) {
    FakeDevices dev;
    TempDrives drives;
    drives.Map('C');
    const auto r = RunKxvault(dev, drives, 'C', {"/B"}, kxpath);
    EXPECT_EQ(CompareGolden(r.screen, "frame_trap_76"), "");
    EXPECT_NEAR(dev.SecondsWaited(), 10, 0.01);
    EXPECT_TRUE(std::filesystem::is_empty(drives.Root('C')));
  }
}

TEST(StartUp, WorkDriveIsTheDriveCurrentAtStart) {
  FakeDevices dev;
  TempDrives drives;
  drives.Map('C');
  drives.Map('E');
  drives.WriteFile('E', "KXSAVE/KXVAULT.CFG", "A\r\nY\r\n");  // too short: error 62
  const auto r = RunKxvault(dev, drives, 'E', {"/B"}, "C:\\KX", "\\");
  EXPECT_EQ(r.currentDir, "E:\\KXSAVE");
  // The entry is looked for on E:, as the log follows the work drive even though C: is mapped and
  // KXPATH points there.
  EXPECT_NE(drives.ReadFile('E', "KXSAVE/KXVAULT.CFG").find("(62)"), std::string::npos);
}

}  // namespace
}  // namespace kx
