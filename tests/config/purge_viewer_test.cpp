// The /D log purge and the /L viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/dialogue.h"
#include "config_fixture.h"

namespace kx::testing {
namespace {

// Twelve setting lines whose bytes matter: blanks kept, an empty line.
const std::vector<std::string> kSettings = {"D",
                                            "Y",
                                            "F",
                                            "DD-MM-YY",
                                            "",
                                            " N ",
                                            "C:\\KX\\",
                                            "C:\\KX\\WORK\\",
                                            "C:\\KX\\DISPLAY\\",
                                            "reserved one",
                                            "  reserved two",
                                            "reserved three  "};

// Each entry is three lines: a single blank, a rule of 78 dashes and the text. This is the shape
// LogLine appends, so two entries turn the twelve settings into an 18-line file. The vector is
// taken by value, which leaves kSettings itself unchanged for the comparison afterwards.
std::vector<std::string> WithLog(std::vector<std::string> lines, int entries) {
  for (int i = 0; i < entries; ++i) {
    lines.insert(lines.end(), {" ", std::string(78, '-'), "entry " + std::to_string(i)});
  }
  return lines;
}

bool TempFileExists(const TempDrives& drives) {
  return std::filesystem::exists(drives.Root('C') / "KXSAVE" / "KXVAULT.~~~");
}

// With no entries the file is already exactly twelve lines and must come out the same; with two
// entries, six lines go. Comparing the raw text with CrLfText(kSettings) catches a purge that
// trims " N ", drops the empty fifth line or loses the trailing blanks of the last one.
TEST(PurgeLogTest, KeepsTheTwelveSettingLinesByteForByte) {
  for (int entries : {0, 2}) {
    SCOPED_TRACE(entries);
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", CrLfText(WithLog(kSettings, entries)));
    const RunResult r = RunKxvault(dev, drives, 'C', {"/D"}, "C:\\KX");
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(ConfigText(drives), CrLfText(kSettings));
    EXPECT_FALSE(TempFileExists(drives));
    EXPECT_EQ(TextAt(r.screen, 4, 28, 27), "Thank you for using KXVAULT");
  }
}

// Five lines cannot supply the twelve a purge keeps, so the old file has to survive and no
// half-written temporary file may stay behind. Just the front of the file is compared, because the
// log entry for the failure follows it.
TEST(PurgeLogTest, ShortFileIsLeftUnchanged) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  const std::string shortFile = CrLfText({"D", "Y", "F", "DD-MM-YY", "Y"});
  drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", shortFile);
  RunKxvault(dev, drives, 'C', {"/D"}, "C:\\KX");
  // The error trap appends its entry; the five lines stay in front of it.
  EXPECT_EQ(ConfigText(drives).substr(0, shortFile.size()), shortFile);
  EXPECT_FALSE(TempFileExists(drives));
}

// With no KXVAULT.CFG on the drive, the switch alone sounds the alarm and shows the warning. The
// lower-case /d shows that the case of the letter does not matter.
TEST(PurgeLogTest, WarnsOnlyForTheBareSwitch) {
  const std::string warning = "WARNING! KXVAULT.CFG does NOT exist to DELETE data!";
  {
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    const RunResult r = RunKxvault(dev, drives, 'C', {"/d"}, "C:\\KX");
    EXPECT_TRUE(IsMissingFileAlarm(r.tones));
    EXPECT_EQ(TextAt(r.screen, 10, 16, 51), warning);
    EXPECT_EQ(ForegroundAt(r.screen, 10, 16), 14);
    EXPECT_EQ(BackgroundAt(r.screen, 10, 16), 0);
    EXPECT_EQ(TextAt(r.screen, 11, 22, 39), "Type KXVAULT /C to recreate KXVAULT.CFG");
    // The warning has to stay up for at least ten seconds before the run ends, and the missing
    // file must not be created by the way.
    EXPECT_GE(dev.SecondsWaited(), 10.0);
    EXPECT_FALSE(ConfigExists(drives));
  }
  // Extra letters on the switch or a second argument make it a different command line, so neither
  // may bring up the purge warning, although the file is missing here too.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"/DX"}, {"/D", "more"}}) {
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    RunKxvault(dev, drives, 'C', args, "C:\\KX");
    // The search goes through the device's record of the run, since a warning shown midway could
    // be overwritten by the time the run ends.
    EXPECT_FALSE(WasShown(dev, 10, 16, warning)) << args[0];
  }
}

// When the rename leaves KXVAULT.CFG missing, the temporary file is put in
// its place; an existing KXVAULT.CFG is never replaced.
TEST(PurgeLogTest, PurgedSettingsArePutInPlaceWhenTheRenameFailed) {
  // The state is set up by hand as a failed rename leaves it: the purged text in KXVAULT.~~~ and
  // no KXVAULT.CFG. The function is then called directly, without a run around it.
  SessionRig rig;
  std::filesystem::create_directories(rig.drives.Root('C') / "KXSAVE");
  rig.drives.WriteFile('C', "KXSAVE/KXVAULT.~~~", CrLfText(kSettings));
  PutPurgedConfigInPlace(rig.s);
  EXPECT_EQ(ConfigText(rig.drives), CrLfText(kSettings));
  EXPECT_FALSE(TempFileExists(rig.drives));

  // This half depends on the first one, which has just produced a KXVAULT.CFG. A new temporary
  // file with other text must now stay where it is, and the settings must keep their bytes.
  rig.drives.WriteFile('C', "KXSAVE/KXVAULT.~~~", "other\r\n");
  PutPurgedConfigInPlace(rig.s);
  EXPECT_EQ(ConfigText(rig.drives), CrLfText(kSettings));
  EXPECT_TRUE(TempFileExists(rig.drives));
}

// A purge killed between its delete and its rename leaves KXVAULT.~~~ and
// no KXVAULT.CFG: the next run puts the settings back before its command
// (here the help screen) and logs it. A ~~~ that is not twelve whole lines,
// or a KXVAULT.CFG already there, is left alone.
TEST(PurgeLogTest, TheNextRunPutsBackWhatAKilledPurgeLeft) {
  const std::string twelve = CrLfText(kSettings);
  struct Case {
    const char* what;
    std::string temp;                   // KXVAULT.~~~
    std::optional<std::string> config;  // KXVAULT.CFG, when there is one
    bool putBack;
  };
  // Just the first case may be put back. Cutting two characters from the twelve lines removes the
  // final CR LF, so the twelfth line is there but not ended and counts as incomplete. The last
  // case has a good temporary file, but the existing one-line KXVAULT.CFG wins.
  const Case cases[] = {
      {"twelve lines", twelve, std::nullopt, true},
      {"eleven lines", CrLfText({kSettings.begin(), kSettings.end() - 1}), std::nullopt, false},
      {"the last line cut", twelve.substr(0, twelve.size() - 2), std::nullopt, false},
      {"a thirteenth line", twelve + "more\r\n", std::nullopt, false},
      {"empty", "", std::nullopt, false},
      {"KXVAULT.CFG is there", twelve, "D\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    // The log entry carries the time, so the clock is fixed: 24 December 2026 at 13:05:09 has to
    // appear as "13:05:09 on 12-24-2026", month first.
    dev.SetNow(2026, 12, 24, 13, 5, 9);
    drives.WriteFile('C', "KXSAVE/KXVAULT.~~~", c.temp);
    if (c.config) drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", *c.config);
    const RunResult r = RunKxvault(dev, drives, 'C', {"/X"}, "C:\\KX");
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(TempFileExists(drives), !c.putBack);
    if (c.putBack) {
      // The recovered file holds the twelve lines and then one log entry of three lines, 15 in
      // total. The settings must come first, because they are read by position.
      EXPECT_EQ(ConfigText(drives), twelve + CrLfText({" ", std::string(78, '-'),
                                                       "KXVAULT.CFG was put back from KXVAULT.~~~ "
                                                       "left by an interrupted purge at 13:05:09 "
                                                       "on 12-24-2026"}));
    } else {
      // The text "(none)" stands for a missing file on both sides, so the check also fails when
      // the run creates a KXVAULT.CFG that was not there before.
      EXPECT_EQ(ConfigExists(drives) ? ConfigText(drives) : "(none)", c.config.value_or("(none)"));
    }
  }
}

std::vector<std::string> Numbered(int count) {
  std::vector<std::string> lines;
  for (int i = 1; i <= count; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

const std::string kNextPage = " << PRESS A KEY FOR NEXT PAGE >> ";
const std::string kExit = " << PRESS A KEY TO EXIT VIEWER >> ";

// One run of the viewer. Each key answers one prompt, so the number of keys decides which page is
// on the screen when input ends, and windowRows describes that page alone.
struct ViewerCase {
  const char* name;
  std::vector<std::string> file;
  std::vector<std::string> keys;        // input ends after them, at a prompt
  std::vector<std::string> windowRows;  // rows 2 to 22 from the top; the rest blank
  std::string prompt;                   // on row 23
};

// At 80 columns these 100 characters fill one row and put 20 more on the next.
const std::string kLong(100, 'L');

// A page is counted in file lines, not screen rows. After exactly 21 lines the viewer still offers
// a next page, which turns out empty and carries the exit prompt. When one of the 21 lines is 100
// characters long, the page needs 22 rows but the window has 21, so it scrolls once: the first 80
// characters are lost and row 2 shows the remaining 20.
const ViewerCase kViewerCases[] = {
    {"12 lines", Numbered(12), {}, Numbered(12), kExit},
    {"21 lines fill one page", Numbered(21), {}, Numbered(21), kNextPage},
    {"21 lines, then an empty window", Numbered(21), {"x"}, {}, kExit},
    {"30 lines, second page",
     Numbered(30),
     {"x"},
     {"line 22", "line 23", "line 24", "line 25", "line 26", "line 27", "line 28", "line 29",
      "line 30"},
     kExit},
    {"empty file", {}, {}, {}, kExit},
    {"a long line wraps",
     {"line 1", kLong, "line 3"},
     {},
     {"line 1", kLong.substr(0, 80), kLong.substr(80), "line 3"},
     kExit},
    {"a page with a long line scrolls by its extra row",
     [] {
       auto lines = Numbered(21);
       lines[0] = kLong;
       return lines;
     }(),
     {},
     [] {
       auto rows = Numbered(21);
       rows[0] = kLong.substr(80);
       return rows;
     }(),
     kNextPage},
};

TEST(ViewConfigFileTest, PagesTwentyOneFileLinesAtATime) {
  for (const ViewerCase& c : kViewerCases) {
    SCOPED_TRACE(c.name);
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", CrLfText(c.file));
    dev.Keys(c.keys);
    const RunResult r = RunKxvault(dev, drives, 'C', {"/L"}, "C:\\KX");
    // Input that ends at a next-page prompt ends the run there; at the exit
    // prompt the whole file was shown and the run closes as usual.
    EXPECT_EQ(r.note.empty(), c.prompt == kExit) << r.note;
    // The viewer's last screen: the one presented at the prompt.
    const auto shown = std::find_if(
        dev.presented.rbegin(), dev.presented.rend(),
        [](const TextScreen& p) { return TextAt(p, 1, 32, 19) == "Viewing KXVAULT.CFG"; });
    // The search runs backwards from the newest screen, because a run that passes the exit prompt
    // draws the closing screen over the viewer and r.screen no longer shows it. The assertion has
    // to stop the test here, or the next line would dereference the end iterator.
    ASSERT_NE(shown, dev.presented.rend());
    const TextScreen& sc = *shown;

    EXPECT_EQ(TextAt(sc, 1, 32, 19), "Viewing KXVAULT.CFG");
    for (int col : {1, 32, 80}) {
      EXPECT_EQ(ForegroundAt(sc, 1, col), 0);
      EXPECT_EQ(BackgroundAt(sc, 1, col), 3);
    }
    for (int row = 2; row <= 22; ++row) {
      const std::size_t i = static_cast<std::size_t>(row - 2);
      std::string expected = i < c.windowRows.size() ? c.windowRows[i] : "";
      // Padding to the full 80 columns makes leftovers of the previous page fail. On the second
      // page of 30 lines, nine lines fill rows 2 to 10 and rows 11 to 22 must be blank.
      expected.resize(80, ' ');
      EXPECT_EQ(RowText(sc, row), expected) << "row " << row;
      // Rows blanked by the page's clearing are blue; file lines are
      // yellow on blue.
      if (!c.keys.empty()) {
        EXPECT_EQ(BackgroundAt(sc, row, 80), 1) << "row " << row;
      }
      if (i < c.windowRows.size() && !c.windowRows[i].empty()) {
        EXPECT_EQ(ForegroundAt(sc, row, 1), 14) << "row " << row;
        EXPECT_EQ(BackgroundAt(sc, row, 1), 1) << "row " << row;
      }
    }
    EXPECT_EQ(TextAt(sc, 23, 24, static_cast<int>(c.prompt.size())), c.prompt);
    EXPECT_EQ(ForegroundAt(sc, 23, 24), 15);
    EXPECT_EQ(BackgroundAt(sc, 23, 24), 7);
  }
}

TEST(ViewConfigFileTest, ExitDrawsTheClosingScreenOverTheWholeScreen) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", CrLfText(Numbered(12)));
  dev.Keys({"x"});
  const RunResult r = RunKxvault(dev, drives, 'C', {"/L"}, "C:\\KX");
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(TextAt(r.screen, 4, 28, 27), "Thank you for using KXVAULT");
  // The text window must reach from row 1 to row 24 again. If it were still limited to the
  // viewer's rows, later output would scroll inside them.
  EXPECT_EQ(r.screen.WindowTop(), 1);
  EXPECT_EQ(r.screen.WindowBottom(), 24);
  EXPECT_EQ(ConfigText(drives), CrLfText(Numbered(12)));
}

TEST(ListConfigTest, MissingFileWarns) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  const RunResult r = RunKxvault(dev, drives, 'C', {"/L"}, "C:\\KX");
  EXPECT_EQ(r.note, "");
  EXPECT_TRUE(IsMissingFileAlarm(r.tones));
  const TextScreen& sc = r.screen;
  // The bytes C9, CD and BB are the double-line corners and edge of code page 437. One corner, 55
  // edge characters and the other corner make the 57 columns compared.
  EXPECT_EQ(TextAt(sc, 8, 12, 57), "\xC9" + std::string(55, '\xCD') + "\xBB");
  EXPECT_EQ(ForegroundAt(sc, 8, 12), 11);
  // RowText gives a string counted from 0 while columns count from 1, so offset 12 is column 13,
  // the first one inside the frame. The same shift explains the + 1 that turns the found position
  // into a column below.
  const std::string banner = RowText(sc, 9).substr(12, 55);
  EXPECT_NE(banner.find("KXVAULT v2.4 ERROR! ERROR! ERROR! - "), std::string::npos);
  const int bannerColumn = static_cast<int>(RowText(sc, 9).find("KXVAULT")) + 1;
  EXPECT_EQ(ForegroundAt(sc, 9, bannerColumn), 14);
  EXPECT_EQ(BackgroundAt(sc, 9, bannerColumn), 1);
  EXPECT_EQ(TextAt(sc, 12, 16, 49), "WARNING! KXVAULT.CFG does NOT exist to LIST data!");
  EXPECT_EQ(BackgroundAt(sc, 12, 16), 0);
  EXPECT_EQ(TextAt(sc, 13, 22, 39), "Type KXVAULT /C to recreate KXVAULT.CFG");
  EXPECT_FALSE(ConfigExists(drives));
}

}  // namespace
}  // namespace kx::testing
