// What a first-time user runs into: a first /C that failed, the drive named
// on the error screens, long and short folder answers, a drive D: that is
// not formatted, and the spelling of the names the program makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/dialogue.h"
#include "config_fixture.h"
#include "platform/os/cp437.h"

namespace kx::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Typed(const std::string& text, bool enter = true) {
  std::vector<std::string> keys;
  for (char c : text) keys.emplace_back(1, c);
  if (enter) keys.push_back(kEnter);
  return keys;
}

std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> keys;
  for (const auto& part : parts) keys.insert(keys.end(), part.begin(), part.end());
  return keys;
}

// Drive A (no space test) and the six one-key answers; the three folder
// questions come next.
const std::vector<std::string> kUpToFolders = {"A", "Y", "F", "A", "Y", "N"};
const std::vector<std::string> kWholeDialogue =
    Joined({kUpToFolders, {kEnter, kEnter, kEnter}, {"Y"}});
const std::vector<std::string> kWholeDialogueLines = {
    "A", "Y", "F", "DD-MM-YY", "Y", "N", "C:\\KX\\", "C:\\KX\\WORK\\", "C:\\KX\\DISPLAY\\"};

// The longest DOS path: 63 characters.
const std::string kLongPath =
    "C:\\BBS\\KORVAX\\NODE01\\ARCHIVE\\MESSAGES\\SYSOP\\IMPORT\\ONE\\TWO\\FOUR";

std::string LastLogText(const TempDrives& drives) {
  const std::vector<std::string> lines = FileLines(ConfigText(drives));
  return lines.empty() ? std::string() : lines.back();
}

// A configuration file that holds no complete settings (only what the log
// or a hand wrote) is no configuration: /C runs the dialogue and writes the
// twelve lines in its place.
TEST(FirstUse, AFileWithoutTwelveSettingLinesDoesNotLockConfigurationOut) {
  struct Case {
    const char* name;
    std::function<void(FakeDevices&, TempDrives&)> before;
  };
  auto run = [](FakeDevices& dev, TempDrives& drives, const std::vector<std::string>& args,
                const std::vector<std::string>& keys) {
    dev.Keys(keys);
    RunKxvault(dev, drives, 'C', args, "C:\\KX");
  };
  const Case cases[] = {
      {"a first /C with an unmapped drive",
       [&](FakeDevices& dev, TempDrives& drives) { run(dev, drives, {"/C"}, {"G"}); }},
      {"a first /C with a drive without its medium",
       [&](FakeDevices& dev, TempDrives& drives) {
         drives.MapTo('F', drives.Base() / "no-medium");
         run(dev, drives, {"/C"}, {"F"});
       }},
      {"/DX with no file",
       [&](FakeDevices& dev, TempDrives& drives) { run(dev, drives, {"/DX"}, {}); }},
      {"a file cut short",
       [](FakeDevices&, TempDrives& drives) {
         drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", CrLfText({"D", "Y", "F"}));
       }},
      {"an empty file",
       [](FakeDevices&, TempDrives& drives) { drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", ""); }},
  };
  std::vector<std::string> expected = kWholeDialogueLines;
  for (const std::string& line : DefaultReservedLines()) expected.push_back(line);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    c.before(dev, drives);
    ASSERT_TRUE(ConfigExists(drives));
    ASSERT_LT(FileLines(ConfigText(drives)).size(), 12u);

    dev.Keys(kWholeDialogue);
    const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(ConfigText(drives), CrLfText(expected));
    EXPECT_EQ(TextAt(r.screen, 4, 28, 27), "Thank you for using KXVAULT");
  }
}

// The error screens and log entries of a drive test name the letter just
// typed, on a first configuration and over a file that names another drive.
TEST(FirstUse, DriveErrorsNameTheLetterTyped) {
  struct Case {
    const char* name;
    bool reviewOfDriveB;
    std::vector<std::string> keys;
    std::string row11;  // empty: the screen stays cleared
    std::string logStart;
  };
  const Case cases[] = {
      {"unmapped, first configuration",
       false,
       {"g"},
       "Backup drive G: does not exist!",
       "Backup drive G: not found at "},
      {"unmapped, typed at the review",
       true,
       {"Y", "F"},
       "Backup drive F: does not exist!",
       "Backup drive F: not found at "},
      {"no medium",
       false,
       {"E"},
       "A formatted diskette must be in the backup drive!",
       "Backup disk E: not found or media error. Backup aborted! "},
      {"not formatted", true, {"y", "h"}, "", "Backup disk H: not formatted on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    drives.MapTo('E', drives.Base() / "no-medium");
    drives.WriteFile('C', "plain-file", "x");
    drives.MapTo('H', drives.Root('C') / "plain-file");
    if (c.reviewOfDriveB) {
      std::vector<std::string> lines = kWholeDialogueLines;
      lines[0] = "B";
      for (const std::string& line : DefaultReservedLines()) lines.push_back(line);
      drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", CrLfText(lines));
    }
    dev.Keys(c.keys);
    const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
    if (c.row11.empty()) {
      EXPECT_EQ(RowText(r.screen, 11), std::string(80, ' '));
    } else {
      EXPECT_NE(RowText(r.screen, 11).find(c.row11), std::string::npos) << RowText(r.screen, 11);
    }
    EXPECT_EQ(LastLogText(drives).rfind(c.logStart, 0), 0u) << LastLogText(drives);
    EXPECT_EQ(r.currentDir, "C:\\KXSAVE");
  }
}

// A folder answer takes the longest DOS path; keys past it beep and are not
// taken.
TEST(FirstUse, FolderAnswersTakeTheLongestDosPath) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::vector<std::string> stored;  // lines 7 to 9
    int wrongKeyBeeps;
  };
  const Case cases[] = {
      {"63 characters in each",
       Joined({Typed(kLongPath), Typed(kLongPath), Typed(kLongPath)}),
       {kLongPath + "\\", kLongPath + "\\", kLongPath + "\\"},
       0},
      {"keys past the limit",
       Joined({Typed(kLongPath + "YZ"), Typed("c:\\w"), Typed(kLongPath + "!")}),
       {kLongPath + "\\", "C:\\W\\", kLongPath + "\\"},
       3},
      {"short answers over the defaults",
       Joined({Typed("d:"), Typed("d:\\w\\"), Typed("e:")}),
       {"D:\\", "D:\\W\\", "E:\\"},
       0},
  };
  ASSERT_EQ(kLongPath.size(), 63u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    dev.Keys(Joined({kUpToFolders, c.answers, {"Y"}}));
    const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(CountWrongKeyBeeps(r.tones), c.wrongKeyBeeps);
    const std::vector<std::string> lines = FileLines(ConfigText(drives));
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 9), c.stored);
  }
}

// On screen the answers stay inside the frame: a shorter one leaves nothing
// of the default beside it, a long one is cut at the frame, and neither
// spills onto another row.
TEST(FirstUse, FolderEchoesClearTheirFieldAndStayInTheFrame) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  dev.Keys(Joined({kUpToFolders, Typed("d:"), Typed(kLongPath), Typed("e:\\d", false)}));
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
  ASSERT_NE(r.note, "");  // input ended at the display question

  const TextScreen& sc = r.screen;
  EXPECT_EQ(TextAt(sc, 16, 42, 38), "D:\\" + std::string(35, ' '));
  EXPECT_EQ(TextAt(sc, 17, 47, 33), (kLongPath + "\\").substr(0, 33));
  // The display answer being typed, over its default.
  EXPECT_EQ(TextAt(sc, 18, 53, 27), "e:\\dX\\DISPLAY\\" + std::string(13, ' '));
  for (int row = 16; row <= 19; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(TextAt(sc, row, 1, 1), "\xBA");
    EXPECT_EQ(TextAt(sc, row, 80, 1), "\xBA");
  }
  EXPECT_EQ(TextAt(sc, 17, 2, 3), "   ");
  EXPECT_EQ(TextAt(sc, 19, 2, 78), std::string(78, ' '));
}

// A drive D: without a formatted medium has no serial number to show.
TEST(FirstUse, DriveDWithoutAFormattedMediumShowsTheFallBackRow) {
  struct Case {
    const char* name;
    std::function<void(TempDrives&)> mapD;
    bool serial;
  };
  const Case cases[] = {
      {"a folder", [](TempDrives& d) { d.Map('D'); }, true},
      {"a plain file (unformatted)",
       [](TempDrives& d) {
         d.WriteFile('C', "plain-file", "x");
         d.MapTo('D', d.Root('C') / "plain-file");
       },
       false},
      {"a missing folder (no medium)", [](TempDrives& d) { d.MapTo('D', d.Base() / "none"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    c.mapD(drives);
    dev.Keys({kEsc});
    RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
    EXPECT_EQ(WasShown(dev, 21, 2, "STACKER Drive or pre-DOS 4"), !c.serial);
    EXPECT_EQ(WasShown(dev, 21, 55, "DOS Serial # "), c.serial);
  }
}

// The command texts of a FULL backup spell some archives in small letters;
// what lands on the backup drive is in capitals, unless the drive already
// holds the archive under another spelling, which it keeps.
TEST(FirstUse, ArchivesAreMadeInCapitalsAndOldSpellingsAreKept) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // on the backup drive
    std::set<std::string> after;
  };
  const Case cases[] = {
      {"an empty backup drive", {}, {"KXVAULT.REF", "MAINSYS.ZIP", "WORKPTR.ZIP"}},
      {"the names of an older backup",
       {"mainsys.ZIP", "workPTR.ZIP", "kxvault.ref"},
       {"kxvault.ref", "mainsys.ZIP", "workPTR.ZIP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevices dev;
    TempDrives drives;
    MapWorkDrive(drives);
    drives.Map('D');
    drives.WriteFile('C', "KX/KORVAX.SYS", "system");
    drives.WriteFile('C', "KX/WORK/CONF.PTR", "pointers");
    std::vector<std::string> lines = kWholeDialogueLines;
    lines[0] = "D";
    lines[1] = "N";
    lines[4] = "N";
    for (const std::string& line : DefaultReservedLines()) lines.push_back(line);
    drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", CrLfText(lines));
    for (const std::string& name : c.before) drives.WriteFile('D', name, "old");

    dev.Keys({kNoKey});
    const RunResult r = RunKxvault(dev, drives, 'C', {"/B"}, "C:\\KX");
    EXPECT_EQ(r.note, "");
    std::set<std::string> names;
    // The files in the root: an older set is kept in a folder of its own.
    for (const auto& e : fs::directory_iterator(drives.Root('D'))) {
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, c.after) << ConfigText(drives);
    for (const std::string& name : c.after) {
      if (name.ends_with(".ZIP")) {
        EXPECT_EQ(drives.ReadFile('D', name).substr(0, 2), "PK") << name;
      }
    }
  }
}

// A drive that the refusal test turns down ends the dialogue as a drive that
// does not exist does: the log entry, the error screen, nothing written.
// The test judges the answers given, not the settings held before.
TEST(FirstUse, ARefusedBackupDriveEndsTheDialogueOnAnErrorScreen) {
  struct Case {
    const char* name;
    std::string home;  // typed at the home question
    bool refused;
  };
  const Case cases[] = {
      {"the drive overlaps the folders answered", "c:\\kx", true},
      {"other folders", "c:\\bbs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    std::filesystem::create_directories(rig.drives.Root('C') / "KXSAVE");
    rig.s.bbsPath = "C:\\KX";
    SetReservedDefaults(rig.s);
    rig.s.settings.backupDrive = "E";
    std::vector<std::string> judged;
    const DriveRefusalTest refusal = [&](const Dos&, char, const BackupSettings& settings,
                                         const std::string& drive) {
      judged.push_back(drive + " " + settings.homeDir);
      if (settings.homeDir != "C:\\KX\\") return std::optional<DriveRefusal>();
      return std::optional<DriveRefusal>(DriveRefusal{
          .screenText = "Backup drive A: overlaps the board!", .logText = "A: /a overlaps /c/kx"});
    };
    rig.dev.Keys(Joined({kUpToFolders, Typed(c.home), {kEnter, kEnter}}));
    if (!c.refused) rig.dev.Keys({"Y"});  // the summary's; a refusal shows none
    const RunOutcome outcome = ConfigDialogue(rig.s, refusal);

    EXPECT_EQ(judged, std::vector<std::string>{"A " + UpperAscii(c.home) + "\\"});
    EXPECT_EQ(rig.s.settings.backupDrive, c.refused ? "E" : "A");
    const std::vector<std::string> lines = FileLines(ConfigText(rig.drives));
    if (c.refused) {
      EXPECT_EQ(outcome.ending, Ending::Quiet);
      ASSERT_EQ(lines.size(), 3u) << "only the log entry";
      EXPECT_EQ(lines[2].rfind("A: /a overlaps /c/kx. Configuration aborted! ", 0), 0u) << lines[2];
      EXPECT_NE(RowText(rig.pf.screen, 11).find("Backup drive A: overlaps the board!"),
                std::string::npos);
      EXPECT_NE(RowText(rig.pf.screen, 2).find("Drive Error"), std::string::npos);
      EXPECT_FALSE(WasShown(rig.dev, 18, 22, "Is all backup information correct (Y/N)"));
      EXPECT_GE(rig.dev.SecondsWaited(), 10);
    } else {
      EXPECT_EQ(outcome.ending, Ending::Closing);
      EXPECT_EQ(lines.size(), 12u);
    }
  }
}

// /C hands the dialogue the backup's own overlap test: a backup drive whose
// root is the work folder \KXSAVE is refused, and the log names both host
// folders.
TEST(FirstUse, ABackupDriveOnTheWorkFolderIsRefusedByConfiguration) {
  FakeDevices dev;
  TempDrives drives;
  MapWorkDrive(drives);
  const fs::path work = drives.Root('C') / "KXSAVE";
  drives.MapTo('D', work);
  dev.Keys(Joined({{"D", "Y", "F", "A", "Y", "N"}, {kEnter, kEnter, kEnter}}));
  const RunResult r = RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");

  EXPECT_NE(RowText(r.screen, 11).find("Backup drive D: overlaps the board's files!"),
            std::string::npos);
  const std::vector<std::string> lines = FileLines(ConfigText(drives));
  ASSERT_EQ(lines.size(), 3u) << "only the log entry";
  EXPECT_NE(lines[2].find(work.string()), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("C:\\KXSAVE"), std::string::npos) << lines[2];
  EXPECT_FALSE(WasShown(dev, 18, 22, "Is all backup information correct (Y/N)"));
}

}  // namespace
}  // namespace kx::testing
