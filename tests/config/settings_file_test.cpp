/*
 * Checks the file that holds both the settings and the log: twelve lines read by position,
 * followed by log entries of three lines each. ReadSettings fills the session's settings from the
 * front, WriteSettings replaces the whole file, and LogLine appends to its end. They work through
 * the session's one file channel, so the tests also look at whether it is closed afterwards. The
 * failure cases fix which errors are raised to the caller and which are swallowed.
 */
#include "config/settings_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os/run_error.h"
#include "support/scenario.h"

namespace kx {
namespace {

using testing::FileLines;
using testing::SessionRig;

// The path is relative to the temporary folder that plays drive C; the program sees the same file
// as C:\KXSAVE\KXVAULT.CFG.
constexpr const char* kCfg = "KXSAVE/KXVAULT.CFG";

// Writing the empty file "keep" brings the KXSAVE folder into being. A plain SessionRig has no
// such folder, and LogLine then fails with path not found.
struct FileRig : SessionRig {
  FileRig() { drives.WriteFile('C', "KXSAVE/keep", ""); }
};

TEST(Settings, ReadTakesTwelveLinesAsTheyStandAndIgnoresTheLog) {
  FileRig rig;
  rig.drives.WriteFile('C', kCfg,
                       "d\r\n\r\nf\r\ndd-mm-yy\r\n Y \r\nN\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\n"
                       "C:\\KX\\DISPLAY\\\r\nr1\r\nr2\r\nr3\r\n \r\n----\r\nlog text\r\n");
  ReadSettings(rig.s);
  const BackupSettings& b = rig.s.settings;
  EXPECT_EQ(b.backupDrive, "d");
  EXPECT_EQ(b.writeResults, "");
  EXPECT_EQ(b.backupProcedure, "f");
  EXPECT_EQ(b.dateFormat, "dd-mm-yy");
  EXPECT_EQ(b.audioAlert, " Y ");
  EXPECT_EQ(b.displayDir, "C:\\KX\\DISPLAY\\");
  EXPECT_EQ(b.reservedLines, (std::array<std::string, 3>{"r1", "r2", "r3"}));
  // The log lines were never read, so the channel has to be closed before the end of the file is
  // reached.
  EXPECT_FALSE(rig.pf.channel.IsOpen());
}

TEST(Settings, ReadingAShortFileRaisesError62) {
  FileRig rig;
  rig.drives.WriteFile('C', kCfg, "A\r\nY\r\nF\r\n");
  try {
    ReadSettings(rig.s);
    FAIL() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.Number(), 62);
  }
  // The error comes at the missing fourth line, and the values read before it remain in the
  // session. A caller that catches the error therefore holds partly filled settings.
  EXPECT_EQ(rig.s.settings.backupDrive, "A");
}

TEST(Settings, WriteUpperCasesTheSettingsAndKeepsTheReservedLines) {
  FileRig rig;
  const BackupSettings b = {
      "d", "y",        "full",           "dd-mm-yy",          "n",
      "y", "c:\\kx\\", "c:\\kx\\work\\", "c:\\kx\\display\\", {"keep me", "Mixed Case", ""}};
  // The old file is longer than the new one, so any remainder of it would show up in the
  // comparison.
  rig.drives.WriteFile('C', kCfg, std::string(12, '\n') + "old log\r\n");
  WriteSettings(rig.s, b);
  // The procedure is stored as one letter, "full" becoming F, while the reserved lines keep their
  // case. The empty third reserved line is still written as a bare CR LF, which keeps the count at
  // twelve.
  EXPECT_EQ(
      rig.drives.ReadFile('C', kCfg),
      "D\r\nY\r\nF\r\nDD-MM-YY\r\nN\r\nY\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\nC:\\KX\\DISPLAY\\\r\n"
      "keep me\r\nMixed Case\r\n\r\n");
  ReadSettings(rig.s);
  EXPECT_EQ(rig.s.settings.reservedLines[1], "Mixed Case");
}

TEST(Settings, ReservedDefaultsAreThreeShortPlaceholders) {
  SessionRig rig;
  SetReservedDefaults(rig.s);
  for (const std::string& line : rig.s.settings.reservedLines) {
    EXPECT_FALSE(line.empty());
    EXPECT_LE(line.size(), 78u);
  }
  EXPECT_EQ(ConfigPath(rig.s), "C:\\KXSAVE\\KXVAULT.CFG");
}

TEST(LogLine, AppendsThreeLineEntriesCreatingTheFileWhenMissing) {
  FileRig rig;
  const std::string longText(120, 'L');
  LogLine(rig.s, "first");
  LogLine(rig.s, "");
  LogLine(rig.s, longText);
  const std::string rule(78, '-');
  // An empty text still takes its line and 120 characters are neither cut nor wrapped, so three
  // calls give exactly nine lines.
  EXPECT_EQ(FileLines(rig.drives.ReadFile('C', kCfg)),
            (std::vector<std::string>{" ", rule, "first", " ", rule, "", " ", rule, longText}));
  EXPECT_FALSE(rig.pf.channel.IsOpen());
}

TEST(LogLine, ClosesAFileLeftOpenByAFailedRead) {
  FileRig rig;
  rig.drives.WriteFile('C', kCfg, "A\r\n");
  // The failed read leaves the channel open, and LogLine has to close it before it can open the
  // same file for appending.
  EXPECT_THROW(ReadSettings(rig.s), RunError);
  LogLine(rig.s, "after");
  EXPECT_EQ(FileLines(rig.drives.ReadFile('C', kCfg)),
            (std::vector<std::string>{"A", " ", std::string(78, '-'), "after"}));
}

TEST(LogLine, MissingWorkDirectoryRaisesPathNotFound) {
  // The error trap turns it into the halting warning.
  SessionRig rig;  // C: without \KXSAVE
  rig.pf.screen.Write("unchanged");
  try {
    LogLine(rig.s, "lost");
    ADD_FAILURE() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.error, DosError::PathNotFound);
  }
  // Throwing is the one effect allowed here: the screen, the waiting time and the drive stay as
  // they were.
  EXPECT_EQ(testing::TextAt(rig.pf.screen, 1, 1, 9), "unchanged");
  EXPECT_EQ(rig.dev.SecondsWaited(), 0);
  EXPECT_FALSE(rig.pf.channel.IsOpen());
  EXPECT_TRUE(std::filesystem::is_empty(rig.drives.Root('C')));
}

TEST(LogLine, OtherFailuresAreSkippedSilently) {
  // The configuration file's name is taken by a folder: the open fails with
  // an error other than path not found, and the routine returns quietly.
  FileRig rig;
  std::filesystem::create_directories(rig.drives.Root('C') / "KXSAVE" / "KXVAULT.CFG");
  rig.pf.screen.Write("unchanged");
  EXPECT_NO_THROW(LogLine(rig.s, "text"));
  EXPECT_EQ(testing::TextAt(rig.pf.screen, 1, 1, 9), "unchanged");
  EXPECT_FALSE(rig.pf.channel.IsOpen());
}

}  // namespace
}  // namespace kx
