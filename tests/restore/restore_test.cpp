// The /R command on a small board: the round trip through a FULL backup,
// the confirmation and its abort, the drive prompts, the missing
// configuration, and the reports of an extraction that failed.
#include "restore/restore.h"

#include <fstream>

#include "archiver/archiver_fixture.h"
#include "backup/board_fixture.h"

namespace kx::testing {
namespace {

const std::string kTimeOnDate = "14:05:09 on 03-07-2024";

// A board backed up FULL onto D:, its files then removed from C:.
void BackUpAndLoseTheBoard(Board& board, const BoardConfig& config = {}) {
  board.WriteBoardFiles();
  board.WriteConfig(config);
  board.Run({"/B"});
  ASSERT_TRUE(std::filesystem::exists(board.drives.Root('D') / "AUTOEXEC.ZIP"));
  std::filesystem::remove_all(board.drives.Root('C') / "KX");
  std::filesystem::remove(board.drives.Root('C') / "AUTOEXEC.BAT");
  std::filesystem::remove(board.drives.Root('C') / "CONFIG.SYS");
  board.WriteConfig(config);  // a fresh activity log
  board.devices.presented.clear();
  board.devices.tones.clear();
}

TEST(Restore, RoundTripBringsBackBytesAndTimes) {
  Board board;
  BackUpAndLoseTheBoard(board);
  // A file changed since the backup is replaced without asking.
  board.drives.WriteFile('C', "KX/USERS.DAT", "newer text");
  BoardConfig config;
  config.audioAlert = "Y";
  config.dateFormat = "DD-MM-YY";  // the log lines stay month first
  board.WriteConfig(config);
  board.Run({"/R"}, {"y", kEnter});

  for (const BoardFile& f : kBoardFiles) {
    const auto path = board.drives.Root('C') / f.path;
    ASSERT_TRUE(std::filesystem::exists(path)) << f.path;
    EXPECT_EQ(board.drives.ReadFile('C', f.path),
              std::string("KORVAX board file ") + f.path + "\r\nline two\r\n");
    EXPECT_EQ(std::filesystem::last_write_time(path), BoardTime()) << f.path;
  }

  EXPECT_TRUE(board.Showed(4, "KORVAX Data Restoration"));
  EXPECT_TRUE(board.Showed(12, "You have requested KXVAULT to Restore KORVAX Data [(Y)es/(N)o]"));
  EXPECT_TRUE(board.Showed(12, "Press any key to start data restoration..."));
  EXPECT_TRUE(board.Showed(10, "Decompressing KX Archives from Drive D:\\ to Drive C:"));
  EXPECT_TRUE(board.Showed(12, "Restoration of KORVAX 3.5 Data completed using PKUNZIP"));
  EXPECT_FALSE(board.devices.tones.empty());  // audioAlert "Y": the tune
  EXPECT_EQ(board.LogTexts(),
            (std::vector<std::string>{"KXVAULT Restoration begun at " + kTimeOnDate,
                                      "KXVAULT Restoration completed at " + kTimeOnDate}));
}

// The tune and its 3-second pause come together, only with audioAlert "Y".
TEST(Restore, CompletionTuneAndPauseOnlyWithAudioAlert) {
  double waited[2] = {0, 0};
  double tune = 0;
  for (int audio = 0; audio < 2; ++audio) {
    Board board;
    BoardConfig config;
    config.audioAlert = audio ? "Y" : "N";
    config.writeResults = "N";
    board.WriteConfig(config);
    board.Run({"/R"}, {"Y", "x"});
    EXPECT_EQ(board.devices.tones.empty(), audio == 0);
    for (const PlayedTone& t : board.devices.tones) tune += t.seconds;
    waited[audio] = board.devices.SecondsWaited();
  }
  EXPECT_NEAR(waited[1] - waited[0] - tune, 3.0, 0.01);
}

TEST(Restore, AnyKeyButYAborts) {
  for (const std::string& key :
       {std::string("N"), std::string("n"), kEsc, kEnter, ExtendedKey(59)}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    Board board;
    BackUpAndLoseTheBoard(board);
    board.Run({"/R"}, {key});
    EXPECT_TRUE(board.Showed(12, "KXVAULT Restoration aborted"));
    EXPECT_TRUE(board.Showed(11, "\xC9" + std::string(35, '\xCD') + "\xBB"));
    EXPECT_FALSE(std::filesystem::exists(board.drives.Root('C') / "AUTOEXEC.BAT"));
    EXPECT_TRUE(board.LogTexts().empty());
  }
}

TEST(Restore, DisketteDrivesGetTheDiskettePrompt) {
  struct Case {
    std::string drive;
    bool diskette;
  };
  for (const Case& c : {Case{"a", true}, Case{"B", true}, Case{"C", false}, Case{"D", false}}) {
    SCOPED_TRACE(c.drive);
    Board board;
    board.drives.Map('A');
    board.drives.Map('B');
    BoardConfig config;
    config.backupDrive = c.drive;
    config.writeResults = "N";
    board.WriteConfig(config);
    board.Run({"/R"}, {"Y", "x"});
    const std::string diskette =
        "   Please ensure that KORVAX Backup Diskette is in Drive " + c.drive + ":   ";
    EXPECT_EQ(board.Showed(12, diskette), c.diskette);
    EXPECT_TRUE(board.Showed(c.diskette ? 13 : 12, "Press any key to start data restoration..."));
    EXPECT_TRUE(board.Showed(11, "\xC9" + std::string(c.diskette ? 68 : 53, '\xCD') + "\xBB"));
    EXPECT_TRUE(
        board.Showed(10, "Decompressing KX Archives from Drive " + c.drive + ":\\ to Drive C:"));
  }
}

TEST(Restore, MissingConfigurationWarnsOnlyForBareSwitch) {
  Board board;
  TextScreen screen = board.Run({"  /r"});
  EXPECT_NE(RowText(screen, 10).find(" WARNING! KXVAULT.CFG does NOT exist to RESTORE data!"),
            std::string::npos);
  EXPECT_TRUE(BlinkAt(screen, 10, 40));
  EXPECT_NE(RowText(screen, 12).find("Type KXVAULT /C to create or recreate KXVAULT.CFG"),
            std::string::npos);
  EXPECT_FALSE(board.devices.tones.empty());

  Board trailing;
  screen = trailing.Run({"/R", ""});  // "/R " is longer than the switch
  EXPECT_EQ(RowText(screen, 10).find("WARNING!"), std::string::npos);
}

TEST(Restore, FailedExtractionIsReported) {
  struct Case {
    const char* name;
    bool damaged;  // else: the backup drive holds no archive at all
  };
  for (const Case& c : {Case{"damaged archive", true}, Case{"empty drive", false}}) {
    SCOPED_TRACE(c.name);
    Board board;
    if (c.damaged) {
      BackUpAndLoseTheBoard(board);
      board.drives.WriteFile('D', "KX-MNU.ZIP", std::string("PK\x03\x04 not really an archive"));
    }
    BoardConfig config;
    config.audioAlert = "Y";  // the completion screen then stays for a pause
    board.WriteConfig(config);
    board.Run({"/R"}, {"Y", "x"});
    const auto log = board.LogTexts();
    // The failure entry, then one entry for each further line pkunzip printed.
    ASSERT_GE(log.size(), 3u);
    EXPECT_TRUE(
        StartsWith(log[1], "Command failed: PKUNZIP -d -o -kC:\\KXSAVE D:\\*.ZIP C:\\ >NUL - "))
        << log[1];
    EXPECT_GT(
        log[1].size(),
        std::string("Command failed: PKUNZIP -d -o -kC:\\KXSAVE D:\\*.ZIP C:\\ >NUL - ").size());
    for (std::size_t i = 2; i + 1 < log.size(); ++i)
      EXPECT_TRUE(StartsWith(log[i], "  ")) << log[i];
    EXPECT_TRUE(StartsWith(log.back(), "KXVAULT Restoration completed with errors at "))
        << log.back();
    EXPECT_TRUE(
        board.Showed(12, "Restoration of KORVAX 3.5 Data completed WITH ERRORS using PKUNZIP"));
    EXPECT_FALSE(board.Showed(12, "Restoration of KORVAX 3.5 Data completed using PKUNZIP"));
  }
}

// An archive cannot replace the program's own files: entries that lead into
// \KXSAVE, in any spelling, are refused and named in the log, the rest is
// restored, and the restoration completes with errors.
TEST(Restore, NothingIsWrittenIntoKxsave) {
  Board board;
  BoardConfig config;
  config.audioAlert = "Y";  // the completion screen then stays for a pause
  board.WriteConfig(config);
  const std::string settings = board.drives.ReadFile('C', "KXSAVE/KXVAULT.CFG");
  std::filesystem::create_directory_symlink("KXSAVE", board.drives.Root('C') / "SAVELINK");
  board.drives.WriteFile('D', "KX-SYS.ZIP",
                         ziptest::RawZip({{"KXSAVE/KXVAULT.CFG", "evil\r\n"},
                                          {"kxsave/NEW/x.txt", "evil"},
                                          {"SAVELINK/y.txt", "evil"},
                                          {"KX/GOOD.DAT", "good"}}));
  board.Run({"/R"}, {"Y", "x"});
  EXPECT_EQ(board.drives.ReadFile('C', "KX/GOOD.DAT"), "good");
  for (const char* name : {"NEW", "x.txt", "y.txt"})
    EXPECT_FALSE(std::filesystem::exists(board.drives.Root('C') / "KXSAVE" / name)) << name;
  EXPECT_TRUE(board.drives.ReadFile('C', "KXSAVE/KXVAULT.CFG").starts_with(settings));
  const std::vector<std::string> log = board.LogTexts();
  std::string joined;
  for (const auto& line : log) joined += line + "\n";
  for (const char* name : {"KXSAVE/KXVAULT.CFG", "kxsave/NEW/x.txt", "SAVELINK/y.txt"})
    EXPECT_NE(joined.find(std::string(name) + ": refused: C:\\KXSAVE is kept out"),
              std::string::npos)
        << name << "\n"
        << joined;
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(StartsWith(log.back(), "KXVAULT Restoration completed with errors at ")) << joined;
  EXPECT_TRUE(
      board.Showed(12, "Restoration of KORVAX 3.5 Data completed WITH ERRORS using PKUNZIP"));
}

// The central extra field of an extended timestamp: the entry's time.
std::string TimestampField(std::uint32_t mtime) {
  std::string f;
  ziptest::Le(f, 0x5455, 2);
  ziptest::Le(f, 5, 2);
  ziptest::Le(f, 1, 1);
  ziptest::Le(f, mtime, 4);
  return f;
}

// Other archives beside the set on the backup drive: a file the set holds
// comes from the set whatever the other archive's name, letter case or
// time; a file only other archives hold comes from the newest entry. Each
// such file is logged with both archives, and the restoration completes.
TEST(Restore, TheSetWinsOverOtherArchivesAndTheNewestEntryAmongThem) {
  constexpr std::uint32_t kLastMonth = 1685000000;  // May 2023, before the board's time
  constexpr std::uint32_t kLater = 1900000000;      // 2030, after it
  const std::string tonight = "KORVAX board file KX/USERS.DAT\r\nline two\r\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint32_t>> others;  // archive, its entry's time
    bool renameSet;  // MAINDAT.ZIP kept as maindat.zip (an older backup drive)
    const char* from;
  };
  const std::vector<Case> cases = {
      {"an older copy sorted after the set", {{"MAINOLD.ZIP", kLastMonth}}, false, "MAINDAT.ZIP"},
      {"another name sorted last", {{"ZZMAIN.ZIP", kLastMonth}}, false, "MAINDAT.ZIP"},
      {"a newer copy outside the set", {{"MAINDAT1.ZIP", kLater}}, false, "MAINDAT.ZIP"},
      {"a lower-case twin, newer", {{"maindat.zip", kLater}}, false, "MAINDAT.ZIP"},
      {"the set in lower case", {{"ZZMAIN.ZIP", kLater}}, true, "maindat.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    BackUpAndLoseTheBoard(board);
    const auto d = board.drives.Root('D');
    if (c.renameSet) std::filesystem::rename(d / "MAINDAT.ZIP", d / "maindat.zip");
    for (const auto& [name, time] : c.others)
      board.drives.WriteFile(
          'D', name,
          ziptest::RawZip({{"KX/USERS.DAT", "an old copy", 0, false, TimestampField(time)}}));
    board.Run({"/R"}, {"y", kEnter});
    EXPECT_EQ(board.drives.ReadFile('C', "KX/USERS.DAT"), tonight);
    const std::vector<std::string> log = board.LogTexts();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "pkunzip: note: C:\\KX\\USERS.DAT is in D:\\" + std::string(c.from) +
                          " and D:\\" + c.others.front().first + ": extracted from D:\\" + c.from +
                          " (of the archive set)");
    EXPECT_EQ(log[2], "KXVAULT Restoration completed at " + kTimeOnDate);
  }
  // Between archives outside the set the newer entry wins, also over a
  // later name; every archive is still extracted.
  Board board;
  BackUpAndLoseTheBoard(board);
  board.drives.WriteFile(
      'D', "A-NEW.ZIP",
      ziptest::RawZip(
          {{"KX/EXTRA.DAT", "newer", 0, false, TimestampField(kLater)}, {"KX/ONLY-A.DAT", "a"}}));
  board.drives.WriteFile(
      'D', "ZZ-OLD.ZIP",
      ziptest::RawZip({{"KX/EXTRA.DAT", "older", 0, false, TimestampField(kLastMonth)}}));
  board.Run({"/R"}, {"y", kEnter});
  EXPECT_EQ(board.drives.ReadFile('C', "KX/EXTRA.DAT"), "newer");
  EXPECT_EQ(board.drives.ReadFile('C', "KX/ONLY-A.DAT"), "a");
  EXPECT_EQ(board.drives.ReadFile('C', "KX/USERS.DAT"), tonight);
  EXPECT_EQ(board.LogTexts().at(1),
            "pkunzip: note: C:\\KX\\EXTRA.DAT is in D:\\A-NEW.ZIP and D:\\ZZ-OLD.ZIP: "
            "extracted from D:\\A-NEW.ZIP (the newer entry)");
}

// Every problem pkunzip prints is logged, and so is each note naming a
// restored file that another process holds open, also after a restoration
// without failures (a stand-in prints them).
TEST(Restore, EveryProblemAndEachFileInUseIsLogged) {
  const std::string inUse =
      "pkunzip: note: C:\\KX\\USERS.DAT is open in process 1234 (kxboard\\x1b); restart it to "
      "see the restored file";
  const std::string command = "PKUNZIP -d -o -kC:\\KXSAVE D:\\*.ZIP C:\\ >NUL";
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> entries;  // between begun and completed
    const char* completed;
  };
  const std::vector<Case> cases = {
      {"succeeded", 0, {inUse}, "KXVAULT Restoration completed at "},
      {"failed",
       1,
       {"Command failed: " + command + " - pkunzip: D:\\KX-MNU.ZIP: damaged archive",
        "  pkunzip: D:\\MAINDAT.ZIP: KX/USERS.DAT: disk full",
        "  pkunzip: 2 problems in 16 archives", inUse},
       "KXVAULT Restoration completed with errors at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.WriteConfig({});
    board.programDir = (board.drives.Base() / "stand-in").string();
    std::filesystem::create_directories(board.programDir);
    const auto program = std::filesystem::path(board.programDir) / "pkunzip";
    std::ofstream(program)
        << "#!/bin/sh\n"
        << (c.status == 0 ? ""
                          : "printf '%s\\n' 'pkunzip: D:\\KX-MNU.ZIP: damaged archive' "
                            "'pkunzip: D:\\MAINDAT.ZIP: KX/USERS.DAT: disk full' >&2\n")
        << "printf 'pkunzip: note: C:\\\\KX\\\\USERS.DAT is open in process 1234 (kxboard\\033); "
           "restart it to see the restored file\\n' >&2\n"
        << (c.status == 0 ? "exit 0\n"
                          : "printf '%s\\n' 'pkunzip: 2 problems in 16 archives' >&2; exit 1\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    board.Run({"/R"}, {"Y", "x"});
    std::vector<std::string> log = board.LogTexts();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front(), "KXVAULT Restoration begun at " + kTimeOnDate);
    EXPECT_EQ(log.back(), c.completed + kTimeOnDate);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end() - 1), c.entries);
  }
}

}  // namespace
}  // namespace kx::testing
