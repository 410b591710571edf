/*
 * Feeds error numbers to ErrorTrap and checks what each one leaves behind: log entries in
 * KXVAULT.CFG, the screen, the seconds waited and the returned note. TrapRig's Run makes the call
 * and checks that the ending is quiet, and Entries then reads the log back. The last test goes the
 * whole way instead, from a short settings file read by a /b run to the entries appended to it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/settings_file.h"
#include "frame/startup.h"
#include "platform/os/run_error.h"
#include "support/scenario.h"

namespace kx {
namespace {

using testing::CompareGolden;
using testing::FileLines;
using testing::SessionRig;

// A session on a work drive C: with \KXSAVE, the clock at 5 January 1995,
// 14:05:09 and the frame's probes filled in.
struct TrapRig : SessionRig {
  TrapRig() {
    // Writing the empty file also creates \KXSAVE, which the trap needs for logging. Since it
    // starts empty, what Entries finds was put there by the trap.
    drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", "");
    s.startDate = {"January", "5", "1995"};
    s.machine = {"6.22", "VGA Analog Display", 0x1A2B3C4D};
  }
  // The trap's note: empty unless a further failure cut the trap short.
  std::string Run(int number) {
    const RunOutcome outcome = ErrorTrap(s, static_cast<DosError>(number));
    EXPECT_EQ(outcome.ending, Ending::Quiet) << number;
    EXPECT_FALSE(outcome.failed) << number;
    return outcome.note;
  }
  // The texts of the log entries (every third line after a rule).
  std::vector<std::string> Entries() const {
    const auto lines = FileLines(drives.ReadFile('C', "KXSAVE/KXVAULT.CFG"));
    std::vector<std::string> texts;
    // An entry takes three lines: a single blank, a rule of 78 dashes and the text. Six lines
    // therefore give texts from indexes 2 and 5.
    for (std::size_t i = 0; i + 2 < lines.size(); i += 3) {
      EXPECT_EQ(lines[i], " ");
      EXPECT_EQ(lines[i + 1], std::string(78, '-'));
      texts.push_back(lines[i + 2]);
    }
    // The loop passes over an incomplete entry at the end; four lines would yield one text and
    // leave one over, which this check catches.
    EXPECT_EQ(lines.size() % 3, 0u);
    return texts;
  }
};

TEST(ErrorTrap, LogsEachBranchWithTheDriveAndStamp) {
  const std::string st = "01-05-1995 at 14:05:09";
  struct Case {
    int number;
    std::vector<std::string> entries;
  };
  const std::string fullFirst = "You must run a FULL backup before INCREMENTAL! " + st;
  // An empty list means that the number logs nothing. Numbers without a text of their own, such as
  // 70 and 7, give two entries: one with the number in brackets and one asking for a report.
  const Case cases[] = {
      {5, {}},
      {52, {fullFirst}},
      {53, {fullFirst}},
      {64, {fullFirst}},
      {54, {"KXVAULT reference file not found. Run FULL Backup! " + st}},
      {57, {"Backup disk A: not found on " + st + ". Back aborted!"}},
      {61, {"The backup diskette is full! " + st + ". Back aborted!"}},
      {68, {"Backup drive A: not found at " + st + ". Backup aborted!"}},
      {71, {"Backup disk A: not found or media error. Backup aborted! " + st}},
      {72, {"Backup disk A: not formatted on " + st}},
      {75, {"Path access error. Directory not found or duplicated! " + st}},
      {70,
       {"(70). An unknown error occurred on " + st,
        "Please report ERROR NUMBER in brackets to Author or Distributor. Thank you."}},
      {7,
       {"(7). An unknown error occurred on " + st,
        "Please report ERROR NUMBER in brackets to Author or Distributor. Thank you."}},
  };
  for (const Case& c : cases) {
    // A new rig for each case gives an empty log and an unused clock, so entries don't pile up and
    // the stamp stays at 14:05:09.
    TrapRig rig;
    rig.s.settings.backupDrive = "a";  // upper-cased for the texts
    rig.s.settings.dateFormat = "MM-DD-YY";
    EXPECT_EQ(rig.Run(c.number), "") << c.number;
    EXPECT_EQ(rig.Entries(), c.entries) << c.number;
  }
}

TEST(ErrorTrap, WithoutAConfigurationTheDriveLetterIsEmpty) {
  TrapRig rig;
  // Day first turns 5 January into 05-01-1995, where the month-first format of the test above
  // gives 01-05-1995.
  rig.s.settings.dateFormat = "DD-MM-YY";
  rig.Run(57);
  EXPECT_EQ(rig.Entries(), std::vector<std::string>{
                               "Backup disk : not found on 05-01-1995 at 14:05:09. Back aborted!"});
}

TEST(ErrorTrap, ScreensAndTheirTenSecondWaits) {
  struct Case {
    int number;
    const char* golden;  // nullptr: the screen stays cleared
    double waited;
  };
  const Case cases[] = {
      {68, "frame_trap_68", 10}, {71, "frame_trap_71", 10}, {75, "frame_trap_75", 10},
      {76, "frame_trap_76", 10}, {72, nullptr, 0},          {5, nullptr, 0},
      {62, nullptr, 0},
  };
  for (const Case& c : cases) {
    TrapRig rig;
    rig.s.settings.backupDrive = "b";
    // White on blue text is put down first, so that a trap which failed to clear the screen would
    // show up in the row texts or in the background colour.
    rig.pf.screen.SetColor(15, 1);
    rig.pf.screen.Write("earlier screen");
    rig.pf.screen.SetColor(7, 0);  // the colours the cleared screen takes
    rig.Run(c.number);
    if (c.golden) {
      EXPECT_EQ(CompareGolden(rig.pf.screen, c.golden), "") << c.number;
    } else {
      for (int row = 1; row <= 25; ++row) {
        ASSERT_EQ(rig.pf.screen.RowText(row), std::string(80, ' ')) << c.number;
        ASSERT_EQ(testing::BackgroundAt(rig.pf.screen, row, 1), 0) << c.number;
      }
    }
    EXPECT_NEAR(rig.dev.SecondsWaited(), c.waited, 0.01) << c.number;
  }
}

TEST(ErrorTrap, AKeyEndsTheWaitAtOnce) {
  TrapRig rig;
  rig.dev.Keys({" "});
  rig.Run(71);
  EXPECT_LT(rig.dev.SecondsWaited(), 1);
}

TEST(ErrorTrap, WorkDirectoryWarningLogsNothing) {
  TrapRig rig;
  rig.Run(76);
  EXPECT_EQ(rig.drives.ReadFile('C', "KXSAVE/KXVAULT.CFG"), "");
}

TEST(ErrorTrap, WithoutTheWorkDirectoryItHaltsWithTheWarningInsteadOfItsScreen) {
  // 68 and 71 have screens of their own, 70 only log lines; none can be
  // logged without \KXSAVE.
  for (int number : {68, 71, 70}) {
    // TrapRig won't do here, because its constructor writes a file into \KXSAVE and so creates the
    // folder.
    SessionRig rig;  // C: without \KXSAVE
    rig.dev.SetNow(1995, 1, 5, 14, 5, 9);
    rig.s.startDate = {"January", "5", "1995"};
    const RunOutcome outcome = ErrorTrap(rig.s, static_cast<DosError>(number));
    EXPECT_EQ(outcome.note, "") << number;
    EXPECT_EQ(CompareGolden(rig.pf.screen, "frame_trap_76"), "") << number;
    EXPECT_NEAR(rig.dev.SecondsWaited(), 10, 0.01) << number;
    // The drive must still be empty: a failed log entry may not create the folder or leave a file
    // elsewhere.
    EXPECT_TRUE(std::filesystem::is_empty(rig.drives.Root('C'))) << number;
  }
}

TEST(ErrorTrap, AFailureInsideTheTrapEndsTheRun) {
  // A drive setting too long for the drive missing screen's message.
  TrapRig rig;
  rig.s.settings.backupDrive = std::string(70, 'x');
  const std::string note = rig.Run(68);
  EXPECT_NE(note.find("error 5"), std::string::npos) << note;
  // The one entry shows that the log text was written even though drawing the screen then failed.
  EXPECT_EQ(rig.Entries().size(), 1u);
}

TEST(ErrorTrapScenario, AShortConfigurationReadByBackupLogsError62) {
  testing::FakeDevices dev;
  testing::TempDrives drives;
  drives.Map('C');
  // The settings end after five lines, so the read of the next one fails with error 62. The
  // entries are then appended to this same file, behind the five lines, which stay as they were.
  const std::string five = "A\r\nY\r\nF\r\nDD-MM-YY\r\nY\r\n";
  drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", five);
  dev.SetNow(2001, 2, 3, 4, 5, 6);
  const auto r = testing::RunKxvault(dev, drives, 'C', {"/b"}, "C:\\KX");
  EXPECT_EQ(r.note, "");
  const std::string file = drives.ReadFile('C', "KXSAVE/KXVAULT.CFG");
  const std::string rule = std::string(78, '-');
  // The stamp follows the dateFormat read before the end of the file.
  EXPECT_EQ(
      file,
      five + " \r\n" + rule + "\r\n(62). An unknown error occurred on 03-02-2001 at 04:05:06\r\n" +
          " \r\n" + rule +
          "\r\nPlease report ERROR NUMBER in brackets to Author or Distributor. Thank you.\r\n");
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(r.screen.RowText(row), std::string(80, ' '));
}

}  // namespace
}  // namespace kx
