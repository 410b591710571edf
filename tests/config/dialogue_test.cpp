// The /C dialogue driven by key scripts: what it writes, where it echoes,
// and where it ends.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "support/tiny_disk.h"

namespace kx::testing {
namespace {

// A key script from pieces: single keys, and typed lines ended by Enter.
std::vector<std::string> Script(std::initializer_list<std::vector<std::string>> parts) {
  // The parts are joined in the order given, which is the order the dialogue reads the keys. Each
  // element is one key press, so a part may span several questions.
  std::vector<std::string> keys;
  for (const auto& part : parts) keys.insert(keys.end(), part.begin(), part.end());
  return keys;
}
// Each character becomes a key of its own. With enter false the line is left unfinished, so the
// run stops with the answer still in its input field.
std::vector<std::string> Typed(const std::string& text, bool enter = true) {
  std::vector<std::string> keys;
  for (char c : text) keys.emplace_back(1, c);
  if (enter) keys.push_back(kEnter);
  return keys;
}
// One Enter each for the home, work and display directories, taking the default shown there.
const std::vector<std::string> kDefaults = {kEnter, kEnter, kEnter};

// One run of the dialogue. The keys must be used up exactly: too few leave a note on the run, too
// many leave keys in the queue. nineLines holds just the answers; the test appends the reserved
// lines itself.
struct DialogueCase {
  const char* name;
  std::string kxpath;
  std::vector<std::string> keys;
  std::vector<std::string> nineLines;  // empty: no file may be written
  int wrongKeyBeeps;
};

// In the order of the questions: drive, results to file, procedure, date format, audio alert,
// logs, then the three directories. The date is stored as the format text, not as the key A or B.
// This vector and kDefaults must stay above kCases, which copies them while it is initialized.
const std::vector<std::string> kFirstAnswers = {
    "D", "Y", "F", "DD-MM-YY", "Y", "N", "C:\\KX\\", "C:\\KX\\WORK\\", "C:\\KX\\DISPLAY\\"};

const DialogueCase kCases[] = {
    {"first configuration with the defaults", "C:\\KX",
     Script({{"D", "Y", "F", "A", "Y", "N"}, kDefaults, {"Y"}}), kFirstAnswers, 0},
    {"lower-case answers and typed directories",
     "C:\\KX",
     Script({{"a", "n", "i", "b", "n", "y"},
             Typed("c:\\kx"),
             Typed("d:\\kx\\work\\"),
             Typed("e:\\disp"),
             {"y"}}),
     {"A", "N", "I", "MM-DD-YY", "N", "Y", "C:\\KX\\", "D:\\KX\\WORK\\", "E:\\DISP\\"},
     0},
    {"defaults from a home path that ends in a backslash",
     "C:\\KX\\",
     Script({{"b", "Y", "f", "a", "N", "n"}, kDefaults, {"y"}}),
     {"B", "Y", "F", "DD-MM-YY", "N", "N", "C:\\KX\\\\", "C:\\KX\\\\WORK\\", "C:\\KX\\\\DISPLAY\\"},
     0},
    {"two rejected summaries, the third set written",
     "C:\\KX",
     Script({{"A", "Y", "F", "A", "Y", "Y"},
             kDefaults,
             {"N"},
             {"B", "N", "I", "B", "N", "N"},
             Typed("x:\\one"),
             {kEnter, kEnter},
             {"n"},
             {"D", "Y", "I", "b", "y", "n"},
             Typed("c:\\kx\\"),
             {kEnter, kEnter},
             {"Y"}}),
     {"D", "Y", "I", "MM-DD-YY", "Y", "N", "C:\\KX\\", "C:\\KX\\WORK\\", "C:\\KX\\DISPLAY\\"},
     0},
    {"wrong keys: ignored at the drive, beeped elsewhere", "C:\\KX",
     Script({{"X", "1", ExtendedKey(0x48), "D"},
             {"Q", kEsc, ExtendedKey(0x48), "Y"},
             {"Y", "F"},
             {"C", "A"},
             {kEsc, "Y"},
             {kEnter, "N"},
             kDefaults,
             {kEsc, "Q", "Y"}}),
     kFirstAnswers, 9},
    {"Esc at the drive question", "C:\\KX", {kEsc}, {}, 0},
    {"Esc at the procedure question", "C:\\KX", {"A", "Y", kEsc}, {}, 0},
    {"Esc at the date question", "C:\\KX", {"A", "Y", "F", kEsc}, {}, 0},
};

TEST(ConfigDialogueTest, KeyScriptsWriteTheirTwelveLines) {
  // These follow the nine answers in the file and bring it to twelve lines.
  const std::vector<std::string> reserved = DefaultReservedLines();
  for (const DialogueCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    // D: must exist because some cases choose it; A: and B: are accepted here with nothing mapped.
    drives.Map('D');
    dev.Keys(c.keys);
    const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, c.kxpath);

    // An empty note means the input did not run out. With no keys left over as well, the script
    // matched the questions one for one.
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(dev.KeysLeft(), 0u);
    EXPECT_EQ(CountWrongKeyBeeps(r.tones), c.wrongKeyBeeps);
    if (c.nineLines.empty()) {
      EXPECT_FALSE(ConfigExists(drives));
      EXPECT_TRUE(WasShown(dev, 12, 20, "KXVAULT Configuration aborted as requested"));
    } else {
      std::vector<std::string> expected = c.nineLines;
      expected.insert(expected.end(), reserved.begin(), reserved.end());
      EXPECT_EQ(ConfigText(drives), CrLfText(expected));
      EXPECT_TRUE(WasShown(dev, 12, 8,
                           "KXVAULT Configuration complete. Type KXVAULT /B to backup KX Data"));
    }
    // Every end of the dialogue is the closing screen.
    EXPECT_EQ(TextAt(r.screen, 4, 28, 27), "Thank you for using KXVAULT");
  }
}

// Input that ends while the display directory is typed leaves the dialogue
// screen standing with every earlier echo.
TEST(ConfigDialogueTest, EchoesStandAtTheirColumnsInTheirColours) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  drives.Map('D');
  dev.Keys(Script({{"d", "Y", "F", "A", "Y", "N"}, {kEnter, kEnter}, Typed("e:\\disp", false)}));
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
  // Had the dialogue gone on to its end, the closing screen would have replaced the one examined
  // below.
  ASSERT_NE(r.note, "");  // ended input

  const TextScreen& sc = r.screen;
  EXPECT_EQ(TextAt(sc, 4, 28, 25), "\xF0 KXVAULT Configuration \xF0");
  EXPECT_EQ(ForegroundAt(sc, 4, 28), 15);
  EXPECT_EQ(BackgroundAt(sc, 4, 28), 4);

  // Rows and columns count from 1, as TextAt takes them.
  struct Echo {
    int row, column;
    std::string text;
    int foreground;
  };
  const Echo echoes[] = {
      {8, 5, "Enter Drive letter to Back up to (A..H)", 14},
      {8, 45, "D:\\", 15},
      {9, 5, "Destination Drive Space Available", 14},
      {10, 64, "YES", 15},
      {11, 53, "FULL", 13},
      {12, 5, "Preferred DATE format ", 14},
      {12, 27, "A ", 11},
      {12, 29, "= dd-mm-yy - ", 14},
      {12, 42, "B ", 11},
      {12, 55, "dd-mm-yy", 15},
      {13, 62, "YES", 15},
      {14, 60, "NO", 15},
      {16, 5, "KORVAX HOME Directory (Default: \\KX) ", 14},
      {16, 42, "C:\\KX\\", 15},
      {17, 47, "C:\\KX\\WORK\\", 15},
      // The line being typed, over the default shown before it, in the
      // colours of the input although the clock ran meanwhile.
      {18, 53, "e:\\dispISPLAY\\", 15},
  };
  for (const Echo& e : echoes) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(TextAt(sc, e.row, e.column, static_cast<int>(e.text.size())), e.text);
    // Colours are checked cell by cell, since equal text says nothing about them.
    for (int col = e.column; col < e.column + static_cast<int>(e.text.size()); ++col) {
      EXPECT_EQ(ForegroundAt(sc, e.row, col), e.foreground) << "column " << col;
      EXPECT_EQ(BackgroundAt(sc, e.row, col), 1) << "column " << col;
    }
  }
  // The free bytes of the host folder behind D: follow the label in bright
  // white, in at least 11 columns, then " bytes" in yellow.
  const std::size_t bytesAt = RowText(sc, 9).find(" bytes");
  ASSERT_NE(bytesAt, std::string::npos);
  // find counts from 0 and columns from 1. The label fills columns 5 to 37, so an 11-column number
  // takes 38 to 48 and " bytes" starts at 49 at the earliest.
  const int bytesColumn = static_cast<int>(bytesAt) + 1;
  EXPECT_GE(bytesColumn, 38 + 11);
  EXPECT_EQ(ForegroundAt(sc, 9, 38), 15);
  EXPECT_EQ(ForegroundAt(sc, 9, bytesColumn - 1), 15);
  // A digit right before " bytes" means the number is aligned right, with its padding on the left.
  EXPECT_NE(TextAt(sc, 9, bytesColumn - 1, 1), " ");
  EXPECT_EQ(ForegroundAt(sc, 9, bytesColumn), 14);
  EXPECT_EQ(ForegroundAt(sc, 9, bytesColumn + 5), 14);
  // Row 7 was cleared blue on blue.
  EXPECT_EQ(TextAt(sc, 7, 10, 61), std::string(61, ' '));
  EXPECT_EQ(ForegroundAt(sc, 7, 10), 1);
}

TEST(ConfigDialogueTest, SummaryShowsTheAnswersAndAsksForConfirmation) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  // No key answers the confirmation, so the summary is still on screen when the input ends. Only
  // the home directory is typed; the work and display defaults still come from C:\KX, not from
  // C:\BBS.
  dev.Keys(Script({{"b", "n", "i", "b", "y", "y"}, Typed("c:\\bbs"), {kEnter, kEnter}}));
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
  ASSERT_NE(r.note, "");  // ended at the confirmation
  // Nothing may reach the disk before the summary is confirmed.
  EXPECT_FALSE(ConfigExists(drives));

  const TextScreen& sc = r.screen;
  // The summary has its own order: the date format stands above the procedure, although it is
  // asked after it.
  const struct {
    int row;
    std::string label, value;
  } rows[] = {
      {7, "Selected Backup Drive", "B:\\"},
      {8, "Write Results to file", "NO"},
      {9, "DATE Format", "MM-DD-YY"},
      {10, "Backup Procedure", "INCREMENTAL"},
      {11, "Audio alert", "YES"},
      {12, "Backup CALLERS/HEYSYSOP Logs", "YES"},
      {14, "KORVAX HOME Directory", "C:\\BBS\\"},
      {15, "KORVAX WORK Directory", "C:\\KX\\WORK\\"},
      {16, "KORVAX DISPLAY Directory", "C:\\KX\\DISPLAY\\"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string label = row.label;
    // 31 columns of label and 3 of arrow run from column 20 to 53, so the values line up at 54.
    label.resize(31, ' ');
    EXPECT_EQ(TextAt(sc, row.row, 20, 34), label + "=> ");
    EXPECT_EQ(ForegroundAt(sc, row.row, 20), 15);
    EXPECT_EQ(TextAt(sc, row.row, 54, static_cast<int>(row.value.size())), row.value);
    EXPECT_EQ(ForegroundAt(sc, row.row, 54), 14);
    EXPECT_EQ(BackgroundAt(sc, row.row, 54), 1);
  }
  // The code page 437 bytes for a double-line frame: two corners and 57 bars fill columns 12 to
  // 70.
  EXPECT_EQ(TextAt(sc, 17, 12, 59), "\xC9" + std::string(57, '\xCD') + "\xBB");
  EXPECT_EQ(ForegroundAt(sc, 17, 12), 14);
  EXPECT_EQ(TextAt(sc, 18, 22, 39), "Is all backup information correct (Y/N)");
  EXPECT_EQ(ForegroundAt(sc, 18, 22), 11);
  EXPECT_EQ(TextAt(sc, 19, 12, 59), "\xC8" + std::string(57, '\xCD') + "\xBC");
}

TEST(ConfigDialogueTest, SummaryClipsALongFolderAtTheFrame) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  const std::string folder = "C:\\BOARDS\\KORVAX\\NODE1\\WORK";
  // The Enter at the end of the first part takes the home default, so the long folder answers the
  // work question.
  dev.Keys(Script({{"b", "n", "i", "b", "y", "y", kEnter}, Typed(folder), {kEnter}}));
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
  ASSERT_NE(r.note, "");  // ended at the confirmation
  // Columns 54 to 79 leave room for 26 characters. The folder has 28 with its closing backslash,
  // so the last two are cut and the frame at column 80 survives.
  EXPECT_EQ(TextAt(r.screen, 15, 54, 27), (folder + "\\").substr(0, 26) + "\xBA");
  // An overlong value that wrapped would have overwritten the frame at the start of the next row.
  EXPECT_EQ(TextAt(r.screen, 16, 1, 1), "\xBA");
}

// A drive letter with no drive behind it is error 68, handled by the trap.
TEST(ConfigDialogueTest, UnmappedDriveEndsInTheErrorTrap) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  dev.Keys({"G", "Y"});
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
  // Nothing but the trap's log entry was written.
  const std::vector<std::string> lines = FileLines(ConfigText(drives));
  // The log shares its file with the settings. Written answers would put the drive letter on the
  // first line, where the entry has its blank line and then the rule.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], " ");
  EXPECT_EQ(lines[1], std::string(78, '-'));
  EXPECT_EQ(r.currentDir, "C:\\KXSAVE");
}

// The space test on real drives: a small tmpfs has less than 400,000 bytes
// free. On D to H the message stands on row 7 until a drive is accepted; on C
// the whole dialogue starts again without a message.
TEST(ConfigDialogueTest, DriveWithTooLittleSpaceIsRefused) {
  const std::string message = "There is not enough space chosen Drive E:\\. Please retype";
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  drives.Map('D');
  // 256k is 262,144 bytes, below the limit. The disk lies under the base folder of drives, so it
  // is declared later and destroyed first.
  TinyDisk small(drives.Base() / "small", "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  drives.MapTo('E', drives.Base() / "small");
  // After D: is taken the input runs out at the next question, which keeps the dialogue on screen
  // for the checks.
  dev.Keys({"e", "d"});
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
  // The message is gone by the end of the run, so it has to be looked for among the screens shown
  // on the way.
  bool shown = false;
  for (const TextScreen& screen : dev.presented) {
    if (RowText(screen, 7).find(message) != std::string::npos) shown = true;
  }
  EXPECT_TRUE(shown) << "the refusal on row 7";
  EXPECT_EQ(RowText(r.screen, 7).find(message), std::string::npos) << "cleared once D: was taken";
  EXPECT_EQ(TextAt(r.screen, 8, 45, 3), "D:\\");
  EXPECT_EQ(r.currentDir, "C:\\KXSAVE");
}

TEST(ConfigDialogueTest, WorkDriveWithTooLittleSpaceStartsTheDialogueAgain) {
  FakeDevices dev;
  TempDrives drives;
  TinyDisk small(drives.Base() / "small", "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The folder is made by hand after mounting, because one created earlier would be hidden beneath
  // the mount. MapWorkDrive would put C: on an ordinary folder instead.
  std::filesystem::create_directories(drives.Base() / "small" / "KXSAVE");
  drives.MapTo('C', drives.Base() / "small");
  drives.Map('D');
  dev.Keys({"c", "d"});
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
  for (const TextScreen& screen : dev.presented) {
    EXPECT_EQ(RowText(screen, 7).find("There is not enough space"), std::string::npos);
    EXPECT_NE(TextAt(screen, 8, 45, 3), "C:\\") << "C: is never taken";
  }
  EXPECT_EQ(TextAt(r.screen, 8, 45, 3), "D:\\");
}

}  // namespace
}  // namespace kx::testing
