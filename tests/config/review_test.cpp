// The /C review of an existing configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/dialogue.h"
#include "config_fixture.h"

namespace kx::testing {
namespace {

// The lines stand in file order, where the procedure comes third and the date format fourth.
// SummaryValues has these two the other way round, so an index into one does not fit the other.
const std::vector<std::string> kStored = {"D",
                                          "Y",
                                          "F",
                                          "DD-MM-YY",
                                          "Y",
                                          "N",
                                          "C:\\KX\\",
                                          "C:\\KX\\WORK\\",
                                          "C:\\KX\\DISPLAY\\",
                                          "own reserved 1",
                                          "own reserved 2",
                                          "own reserved 3"};
const std::vector<std::string> kLog = {" ", std::string(78, '-'), "Backup was completed"};

// Gives 15 lines, the twelve settings and one log entry, so a comparison with it also notices a
// lost log.
std::string StoredFile() {
  std::vector<std::string> lines = kStored;
  lines.insert(lines.end(), kLog.begin(), kLog.end());
  return CrLfText(lines);
}

// Shows how loosely or strictly each stored value is read. The write-results letter is kept and
// extended, so "y" becomes "yES" and an empty line becomes "O". A date format counts as day first
// when it begins with capital "DD", as "DDX" does. The procedure is full just for an exact "F", so
// even "FULL" shows as INCREMENTAL, and the alert and caller-log answers need an exact "Y".
TEST(ReviewConfigTest, StoredValuesAreConvertedForDisplay) {
  const struct {
    std::string stored, shown;
    // A pointer to member lets one table row name the field it sets; the other fields keep their
    // defaults, and index picks the matching line of the summary.
    std::string BackupSettings::*field;
    int index;
  } cases[] = {
      {"E", "E:\\", &BackupSettings::backupDrive, 0},
      {"Y", "YES", &BackupSettings::writeResults, 1},
      {"y", "yES", &BackupSettings::writeResults, 1},
      {"N", "NO", &BackupSettings::writeResults, 1},
      {"", "O", &BackupSettings::writeResults, 1},
      {"DD-MM-YY", "DD-MM-YY", &BackupSettings::dateFormat, 2},
      {"DDX", "DD-MM-YY", &BackupSettings::dateFormat, 2},
      {"dd-mm-yy", "MM-DD-YY", &BackupSettings::dateFormat, 2},
      {"D", "MM-DD-YY", &BackupSettings::dateFormat, 2},
      {"F", "FULL", &BackupSettings::backupProcedure, 3},
      {"f", "INCREMENTAL", &BackupSettings::backupProcedure, 3},
      {"I", "INCREMENTAL", &BackupSettings::backupProcedure, 3},
      {"FULL", "INCREMENTAL", &BackupSettings::backupProcedure, 3},
      {"Y", "YES", &BackupSettings::audioAlert, 4},
      {"y", "NO", &BackupSettings::audioAlert, 4},
      {"Y", "YES", &BackupSettings::backupCallerLogs, 5},
      {"y", "NO", &BackupSettings::backupCallerLogs, 5},
      {"c:\\kx\\", "c:\\kx\\", &BackupSettings::homeDir, 6},
      {"c:\\kx\\work\\", "c:\\kx\\work\\", &BackupSettings::workDir, 7},
      {"c:\\kx\\display\\", "c:\\kx\\display\\", &BackupSettings::displayDir, 8},
  };
  for (const auto& c : cases) {
    BackupSettings settings;
    settings.*c.field = c.stored;
    EXPECT_EQ(SummaryValues(settings)[c.index], c.shown) << "stored \"" << c.stored << "\"";
  }
}

TEST(ReviewConfigTest, ScreenShowsTheFileAndTheChangeQuestion) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  std::vector<std::string> lines = kStored;
  lines[1] = "y";
  lines[6] = "c:\\kx\\";
  drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", CrLfText(lines));
  dev.Keys({"x"});  // a wrong key, then input ends at the redrawn question
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
  // The note is not empty because the run was still waiting for an answer when its input ended.
  // That is also why the review, not the closing screen, is left in r.screen.
  ASSERT_NE(r.note, "");
  EXPECT_EQ(CountWrongKeyBeeps(r.tones), 1);

  const TextScreen& sc = r.screen;
  EXPECT_EQ(TextAt(sc, 4, 28, 25), "\xF0 Current Configuration \xF0");
  EXPECT_EQ(ForegroundAt(sc, 4, 28), 15);
  // The label and arrow take 34 characters from column 20, so each value begins in column 54. The
  // folders start on row 14, after an empty row 13.
  EXPECT_EQ(TextAt(sc, 7, 20, 37), "Selected Backup Drive          => D:\\");
  EXPECT_EQ(TextAt(sc, 8, 54, 3), "yES");
  EXPECT_EQ(TextAt(sc, 10, 54, 4), "FULL");
  EXPECT_EQ(TextAt(sc, 14, 54, 6), "c:\\kx\\");
  EXPECT_EQ(ForegroundAt(sc, 14, 54), 14);
  EXPECT_EQ(TextAt(sc, 17, 15, 52), "\xC9" + std::string(50, '\xCD') + "\xBB");
  EXPECT_EQ(ForegroundAt(sc, 17, 15), 11);
  EXPECT_EQ(TextAt(sc, 18, 17, 48), "Do you wish to change your Backup details? (Y/N)");
  EXPECT_EQ(ForegroundAt(sc, 18, 17), 14);
  // The reserved lines are not shown.
  EXPECT_EQ(TextAt(sc, 13, 20, 31), std::string(31, ' '));
}

TEST(ReviewConfigTest, LongFoldersStopAtTheFrame) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  std::vector<std::string> lines = kStored;
  lines[6] = "C:\\BOARDS\\KORVAX\\NODE1\\HOME\\";  // 28 characters
  lines[8] = std::string(40, 'D');
  drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", CrLfText(lines));
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
  // Values start in column 54 and the frame stands in column 80, which leaves 26 columns. The
  // 28-character folder therefore loses its last two characters, and the frame character must
  // follow directly.
  EXPECT_EQ(TextAt(r.screen, 14, 54, 27), lines[6].substr(0, 26) + "\xBA");
  EXPECT_EQ(TextAt(r.screen, 16, 54, 27), std::string(26, 'D') + "\xBA");
  EXPECT_EQ(TextAt(r.screen, 15, 1, 1), "\xBA") << "nothing wrapped onto the next row";
  EXPECT_EQ(TextAt(r.screen, 17, 1, 1), "\xBA");
}

TEST(ReviewConfigTest, NoEscAndAbandonedDialogueLeaveTheFileUntouched) {
  // The scripts leave at the question itself, after a wrong key, at the first step of the dialogue
  // and after three answers have been given. In the last case new values are already known, yet
  // nothing may have been written.
  const std::vector<std::vector<std::string>> scripts = {
      {"N"}, {"n"}, {kEsc}, {"Q", "n"}, {"Y", kEsc}, {"y", "A", "N", "F", kEsc}};
  for (const auto& keys : scripts) {
    // The first key and the number of keys together tell the scripts apart in a failure message.
    SCOPED_TRACE(keys.front() + std::to_string(keys.size()));
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", StoredFile());
    dev.Keys(keys);
    const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(ConfigText(drives), StoredFile());
    EXPECT_EQ(TextAt(r.screen, 4, 28, 27), "Thank you for using KXVAULT");
  }
}

TEST(ReviewConfigTest, ChangingKeepsTheReservedLinesAndDropsTheLog) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", StoredFile());
  // Y starts the change, the next six keys answer in file order from drive to caller logs, three
  // times Enter accepts the offered folders, and the final Y confirms. B selects MM-DD-YY.
  dev.Keys({"Y", "A", "N", "I", "B", "N", "Y", kEnter, kEnter, kEnter, "Y"});
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\BBS");
  EXPECT_EQ(r.note, "");
  // The accepted folders come from the path given to this run, C:\BBS, and not from the stored
  // C:\KX. The file ends after the third reserved line, so the old log entry is gone.
  EXPECT_EQ(ConfigText(drives),
            CrLfText({"A", "N", "I", "MM-DD-YY", "N", "Y", "C:\\BBS\\", "C:\\BBS\\WORK\\",
                      "C:\\BBS\\DISPLAY\\", "own reserved 1", "own reserved 2", "own reserved 3"}));
}

}  // namespace
}  // namespace kx::testing
