// The /B command on a small board: the archive set table, the FULL and
// INCREMENTAL procedures, the fall-back to FULL, the backup drive errors and
// the reports of commands that failed.
#include "backup/backup.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "backup/archive_set.h"
#include "backup/board_fixture.h"
#include "console/screen_primitives.h"
#include "programs/outside_programs.h"
#include "support/scenario.h"

namespace kx::testing {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The archives in the root of a drive by upper-case name: the FULL commands
// spell some names in small letters, which DOS ignores.
std::map<std::string, std::filesystem::path> Archives(const Board& board, char drive) {
  std::map<std::string, std::filesystem::path> found;
  for (const std::string& name : board.RootFiles(drive))
    if (Upper(name).ends_with(".ZIP")) found[Upper(name)] = board.drives.Root(drive) / name;
  return found;
}

// The board files that belong in an archive, as the archive names them.
std::map<std::string, std::string> ExpectedContents(const Board& board,
                                                    const std::string& archive) {
  std::map<std::string, std::string> expected;
  for (const BoardFile& f : kBoardFiles)
    if (archive == f.archive) expected[f.path] = board.drives.ReadFile('C', f.path);
  return expected;
}

std::string ReferenceFileBytes() {
  return "                   KXVAULT Reference File\r\n"
         " \r\n"
         "This file is used as a FULL backup marker by KXVAULT and \r\n"
         "must NOT be deleted!\r\n";
}

TEST(ArchiveSetTable, CopyOrderAndCommandLines) {
  std::vector<int> order;
  for (const ArchiveSet* set : CopyOrder()) order.push_back(set->number);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 15, 7, 8, 9, 10, 5, 6, 16, 11, 12, 14, 13}));

  SessionRig rig;
  TempDrives& drives = rig.drives;
  Session& s = rig.s;
  s.settings.homeDir = "C:\\KX\\";
  s.settings.workDir = "C:\\KX\\WORK\\";
  s.settings.displayDir = "C:\\KX\\DISPLAY\\";

  struct Case {
    int row;
    std::string full, incremental, copy;
  };
  const std::vector<Case> cases = {
      {1, "PKZIP -ex \\KXSAVE\\AUTOEXEC.ZIP -P \\AUTOEXEC.BAT >NUL",
       "PKZIP -ex -f A:\\AUTOEXEC.ZIP -P C:\\AUTOEXEC.BAT >NUL",
       "COPY \\KXSAVE\\AUTOEXEC.ZIP A:\\ >NUL"},
      {2, "PKZIP -ex \\KXSAVE\\CONFIG.ZIP -P \\CONFIG.SYS >NUL",
       "PKZIP -ex -f A:\\CONFIG.ZIP -P C:\\CONFIG.SYS >NUL", "COPY \\KXSAVE\\CONFIG.ZIP A:\\ >NUL"},
      {3, "PKZIP -ex \\KXSAVE\\KX-CLR.ZIP -P C:\\KX\\DISPLAY\\*.CLR >NUL",
       "PKZIP -ex -f A:\\KX-CLR.ZIP -P C:\\KX\\DISPLAY\\*.CLR >NUL",
       "COPY \\KXSAVE\\kx-clr.ZIP A:\\ >NUL"},
      {9, "PKZIP -ex \\KXSAVE\\maindat.ZIP -P C:\\KX\\*.dat >NUL",
       "PKZIP -ex -f A:\\MAINDAT.ZIP -P C:\\KX\\*.dat >NUL",
       "COPY \\KXSAVE\\maindat.ZIP A:\\ >NUL"},
      {10, "PKZIP -ex \\KXSAVE\\workdat.ZIP -P C:\\KX\\WORK\\*.dat >NUL",
       "PKZIP -ex -f A:\\WORKDAT.ZIP -P C:\\KX\\WORK\\*.dat >NUL",
       "COPY \\KXSAVE\\WORKdat.ZIP A:\\ >NUL"},
      {13, "PKZIP -ex \\KXSAVE\\kxheysys.ZIP -P C:\\KX\\WORK\\heysysop.* >NUL",
       "PKZIP -ex -f A:\\KXHEYSYS.ZIP -P C:\\KX\\WORK\\heysysop.* >NUL",
       "COPY \\KXSAVE\\kxheysys.ZIP A:\\ >NUL"},
      {15, "PKZIP -ex \\KXSAVE\\KX-BAT.ZIP -P C:\\KX\\*.BAT >NUL",
       "PKZIP -ex -f A:\\KX-BAT.ZIP -P C:\\KX\\*.BAT >NUL", "COPY \\KXSAVE\\kx-BAT.ZIP A:\\ >NUL"},
  };
  for (const Case& c : cases) {
    const ArchiveSet& set = kArchiveSets[c.row - 1];
    EXPECT_EQ(FullCommandFor(s.settings, set), c.full) << "row " << c.row;
    EXPECT_EQ(IncrementalCommandFor(s.settings, s.workDrive, set, "A"), c.incremental)
        << "row " << c.row;
    EXPECT_EQ(CopyCommandFor(set, "A"), c.copy) << "row " << c.row;
  }
  // The restore names the same sixteen archives to PKUNZIP as its set.
  for (std::size_t i = 0; i < kArchiveSets.size(); ++i)
    EXPECT_EQ(kArchiveSetNames[i], kArchiveSets[i].archive) << "row " << i + 1;

  // The caller-logs setting is compared in capitals; only "N" bypasses.
  for (const auto& [value, bypass] : std::vector<std::pair<std::string, bool>>{
           {"N", true}, {"n", true}, {"Y", false}, {"", false}, {"NO", false}, {"x", false}}) {
    s.settings.backupCallerLogs = value;
    EXPECT_EQ(BypassCallerLogs(s.settings), bypass) << "'" << value << "'";
  }

  // A directory setting naming a missing folder makes its groups absent.
  drives.WriteFile('C', "KX/WORK/MSGS.DAT", "x");
  EXPECT_TRUE(GroupPresent(s.pf.dos, s.settings, kArchiveSets[9]));
  EXPECT_FALSE(
      GroupPresent(s.pf.dos, s.settings, kArchiveSets[8]));  // no *.DAT in the home folder itself
  s.settings.workDir = "C:\\NOWHERE\\";
  EXPECT_FALSE(GroupPresent(s.pf.dos, s.settings, kArchiveSets[9]));
}

TEST(FullBackup, EachArchiveHoldsExactlyItsGroup) {
  Board board;
  board.WriteBoardFiles();
  board.WriteConfig({});
  board.Run({"/B"});

  std::set<std::string> expectedNames;
  for (const ArchiveSet& set : kArchiveSets) expectedNames.insert(set.archive);
  const auto archives = Archives(board, 'D');
  std::set<std::string> names;
  for (const auto& [name, path] : archives) names.insert(name);
  EXPECT_EQ(names, expectedNames);
  for (const auto& [name, path] : archives)
    EXPECT_EQ(ZipContents(path), ExpectedContents(board, name)) << name;

  EXPECT_EQ(board.drives.ReadFile('D', "KXVAULT.REF"), ReferenceFileBytes());
  EXPECT_TRUE(Archives(board, 'C').empty());
  for (const auto& e : std::filesystem::directory_iterator(board.drives.Root('C') / "KXSAVE"))
    EXPECT_FALSE(Upper(e.path().filename().string()).ends_with(".ZIP")) << e.path();

  // Every board file is in a group; the read-back and the sizes come before
  // the completion.
  const std::vector<std::string> log = board.LogTexts();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "Backup was started at " + kTimeOnDate);
  EXPECT_EQ(log[1], "Read back from D:\\ at " + kTimeOnDate +
                        ": 16 archives and 17 files checked, no errors");
  EXPECT_TRUE(StartsWith(log[2], "Backup read 17 files of 793 bytes; the archives on D:\\ hold "))
      << log[2];
  EXPECT_EQ(log[3], "Backup was completed at " + kTimeOnDate);
  EXPECT_TRUE(board.Showed(12, "Backup of KORVAX Data Completed at  2:05:09 pm"));
}

// The first presented screen whose row holds the text, or nullptr.
const TextScreen* ScreenWith(const Board& board, int row, const std::string& text) {
  for (const TextScreen& screen : board.devices.presented)
    if (RowText(screen, row).find(text) != std::string::npos) return &screen;
  return nullptr;
}

// Is the text centred on the row in these colours?
void ExpectCentred(const TextScreen& screen, int row, const std::string& text, int fg, int bg) {
  const int column = CenterColumn(text.size());
  EXPECT_EQ(TextAt(screen, row, column, static_cast<int>(text.size())), text) << "row " << row;
  EXPECT_EQ(ForegroundAt(screen, row, column), fg) << text;
  EXPECT_EQ(BackgroundAt(screen, row, column), bg) << text;
}

// What stands on screen while each archiver and COPY runs: the procedure's
// banner, the row's label with the drive path, the small box with the
// archive name, the caller-logs note, the copy heading and the deletion.
TEST(BackupScreens, CompressCopyAndDeleteSteps) {
  struct Case {
    const char* procedure;
    std::string banner, bypassNote, ripLabel;
  };
  const std::vector<Case> cases = {
      {"F", "KORVAX 3.5 - FULL Backup", "\xF0 Bypassing CALLERS and HEYSYSOP Logs \xF0",
       "Compressing KORVAX RIP DISPLAY Files to D:\\"},
      {"I", "KORVAX 3.5 - INCREMENTAL Backup", "Bypassing CALLERS and HEYSYSOP Logs",
       "Compressing KORVAX BBS RIP DISPLAY Files to D:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    Board board;
    board.WriteBoardFiles();
    BoardConfig config;
    config.backupCallerLogs = "N";
    board.WriteConfig(config);
    if (std::string(c.procedure) == "I") {
      board.Run({"/B"});  // the FULL backup that INCREMENTAL freshens
      config.backupProcedure = "I";
      board.WriteConfig(config);
      board.devices.presented.clear();
    }
    board.Run({"/B"});

    const TextScreen* first = ScreenWith(board, 10, "Compressing AUTOEXEC.BAT to D:\\");
    ASSERT_NE(first, nullptr);
    ExpectCentred(*first, 10, "Compressing AUTOEXEC.BAT to D:\\", kYellow, kBlue);
    ExpectCentred(*first, 4, c.banner, kLightCyan, kRed);
    ExpectCentred(*first, 12, BoxTop(16), kWhite, kBlack);
    ExpectCentred(*first, 13, "AUTOEXEC.ZIP", kYellow, kBlack);

    const TextScreen* rip = ScreenWith(board, 13, "KX-RIP.ZIP");
    ASSERT_NE(rip, nullptr);
    ExpectCentred(*rip, 10, c.ripLabel, kYellow, kBlue);

    // The note stands while the groups after the caller logs are compressed.
    const TextScreen* menus = ScreenWith(board, 10, "Compressing KORVAX MENU Files to D:\\");
    ASSERT_NE(menus, nullptr);
    ExpectCentred(*menus, 8, c.bypassNote, kLightCyan, kBlue);
    EXPECT_EQ(ScreenWith(board, 13, "CALLERS.ZIP"), nullptr);
    EXPECT_EQ(ScreenWith(board, 13, "KXHEYSYS.ZIP"), nullptr);

    const TextScreen* copying = ScreenWith(board, 10, "Moving Backups to Drive D:\\");
    const TextScreen* deleting = ScreenWith(board, 12, "Deleting work files...");
    if (std::string(c.procedure) == "F") {
      ASSERT_NE(copying, nullptr);
      ExpectCentred(*copying, 10, "Moving Backups to Drive D:\\", kYellow, kBlue);
      ExpectCentred(*copying, 13, "AUTOEXEC.ZIP", kYellow, kBlack);
      ExpectCentred(*copying, 4, c.banner, kLightCyan, kRed);
      ASSERT_NE(deleting, nullptr);
      ExpectCentred(*deleting, 12, "Deleting work files...", kYellow, kBlue);
    } else {
      EXPECT_EQ(copying, nullptr);
      EXPECT_EQ(deleting, nullptr);
    }
  }
}

// The backup drive may be the work drive itself: the archives end in the
// root of C:, and a restore from C: onto C: brings the board back. A board
// without AUTOEXEC.BAT has no AUTOEXEC.ZIP, so the copy phase runs without
// its heading.
TEST(FullBackup, OntoTheWorkDriveAndBackWithoutAutoexec) {
  Board board;
  board.WriteBoardFiles();
  std::filesystem::remove(board.drives.Root('C') / "AUTOEXEC.BAT");
  BoardConfig config;
  config.backupDrive = "C";
  board.WriteConfig(config);
  board.Run({"/B"});

  EXPECT_EQ(Archives(board, 'C').size(), 15u);
  EXPECT_FALSE(Archives(board, 'C').contains("AUTOEXEC.ZIP"));
  EXPECT_EQ(board.drives.ReadFile('C', "KXVAULT.REF"), ReferenceFileBytes());
  EXPECT_TRUE(board.Showed(13, "CONFIG.ZIP"));
  EXPECT_FALSE(board.Showed(10, "Moving Backups to Drive"));
  for (const auto& e : std::filesystem::directory_iterator(board.drives.Root('C') / "KXSAVE"))
    EXPECT_FALSE(Upper(e.path().filename().string()).ends_with(".ZIP")) << e.path();

  std::filesystem::remove_all(board.drives.Root('C') / "KX");
  board.devices.presented.clear();
  board.Run({"/R"}, {"Y", "x"});
  EXPECT_TRUE(board.Showed(10, "Decompressing KX Archives from Drive C:\\ to Drive C:"));
  for (const BoardFile& f : kBoardFiles) {
    if (std::string(f.path) == "AUTOEXEC.BAT") continue;
    EXPECT_EQ(board.drives.ReadFile('C', f.path),
              std::string("KORVAX board file ") + f.path + "\r\nline two\r\n");
  }
  EXPECT_EQ(board.LogTexts().back(), "KXVAULT Restoration completed at " + kTimeOnDate);
}

TEST(FullBackup, CallerLogsBypassedButLeftoverArchiveStillCopied) {
  Board board;
  board.WriteBoardFiles();
  BoardConfig config;
  config.backupCallerLogs = "n";
  config.writeResults = "N";
  board.WriteConfig(config);
  // Left in the work directory by an interrupted run: an empty archive.
  const std::string leftover = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  board.drives.WriteFile('C', "KXSAVE/CALLERS.ZIP", leftover);
  board.Run({"/B"});

  const auto archives = Archives(board, 'D');
  EXPECT_EQ(archives.size(), 15u);
  EXPECT_FALSE(archives.contains("KXHEYSYS.ZIP"));
  ASSERT_TRUE(archives.contains("CALLERS.ZIP"));
  std::ifstream in(archives.at("CALLERS.ZIP"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), leftover);
  EXPECT_FALSE(std::filesystem::exists(board.drives.Root('C') / "KXSAVE/CALLERS.ZIP"));
  // writeResults "N" logs no sizes, but the two caller logs are left out.
  EXPECT_EQ(board.LogTexts(),
            (std::vector<std::string>{
                "2 files of the board (" +
                std::to_string(
                    std::filesystem::file_size(board.drives.Root('C') / "KX/WORK/CALLERS.LOG") +
                    std::filesystem::file_size(board.drives.Root('C') / "KX/WORK/HEYSYSOP.LOG")) +
                " bytes) are in no group and not in the backup " + kStamp}));
}

TEST(IncrementalBackup, FreshensChangedFileAndLogsAbsentGroup) {
  Board board;
  board.WriteBoardFiles();
  board.WriteConfig({});
  board.Run({"/B"});
  ASSERT_TRUE(board.drives.ReadFile('D', "KXVAULT.REF") == ReferenceFileBytes());

  board.drives.WriteFile('C', "KX/USERS.DAT", "changed users\r\n");  // now: newer than the archive
  std::filesystem::remove(board.drives.Root('C') / "KX/DISPLAY/WELCOME.RIP");
  BoardConfig config;
  config.backupProcedure = "f";  // anything but "F" is INCREMENTAL
  board.WriteConfig(config);
  const auto before = ZipContents(Archives(board, 'D').at("KX-RIP.ZIP"));
  board.Run({"/B"});

  const auto archives = Archives(board, 'D');
  EXPECT_EQ(ZipContents(archives.at("MAINDAT.ZIP")),
            (std::map<std::string, std::string>{{"KX/USERS.DAT", "changed users\r\n"}}));
  EXPECT_EQ(ZipContents(archives.at("KX-RIP.ZIP")), before);
  EXPECT_EQ(ZipContents(archives.at("MAINSYS.ZIP")), ExpectedContents(board, "MAINSYS.ZIP"));
  EXPECT_TRUE(Archives(board, 'C').empty());
  EXPECT_EQ(board.LogTexts(),
            (std::vector<std::string>{"KXVAULT procedure begun at " + kTimeOnDate,
                                      "KORVAX RIP Display Files not found at " + kStamp,
                                      "Read back from D:\\ at " + kTimeOnDate +
                                          ": 16 archives and 17 files checked, no errors",
                                      "Backup read 16 files of 714 bytes; the archives on D:\\ "
                                      "hold 3,791 bytes",
                                      "KXVAULT procedure completed at " + kTimeOnDate}));
  EXPECT_TRUE(board.Showed(12, "Backup of KORVAX Data Completed using PKZIP"));
}

TEST(IncrementalBackup, WithoutReferenceFileFallsBackToFullOnce) {
  Board board;
  board.WriteBoardFiles();
  BoardConfig config;
  config.backupProcedure = "I";
  config.writeResults = "N";
  board.WriteConfig(config);
  board.Run({"/B"});

  EXPECT_TRUE(board.Showed(2, "\xF0 Configuration Error \xF0"));
  EXPECT_TRUE(board.Showed(10, "\xC9" + std::string(69, '\xCD') + "\xBB"));
  EXPECT_TRUE(
      board.Showed(11, "You MUST perform a FULL backup before INCREMENTAL can be selected!!"));
  EXPECT_EQ(board.LogTexts(),
            std::vector<std::string>{
                "FULL Backup MUST be run before INCREMENTAL! Defaulting to FULL! " + kStamp});
  EXPECT_EQ(Archives(board, 'D').size(), 16u);
  EXPECT_EQ(board.drives.ReadFile('D', "KXVAULT.REF"), ReferenceFileBytes());

  // The setting still says INCREMENTAL; the marker is found the next time.
  board.devices.presented.clear();
  board.Run({"/B"});
  EXPECT_FALSE(board.Showed(2, "Configuration Error"));
  EXPECT_TRUE(board.Showed(12, "Backup of KORVAX Data Completed using PKZIP"));
}

TEST(BackupCommand, MissingConfigurationWarnsOnlyForBareSwitch) {
  Board board;
  const TextScreen screen = board.Run({"/b"});
  EXPECT_NE(RowText(screen, 10).find("WARNING! You MUST run KXVAULT /C to create KXVAULT.CFG"),
            std::string::npos);
  EXPECT_EQ(ForegroundAt(screen, 10, 14), kYellow);
  EXPECT_EQ(board.devices.tones.size(), 8u);  // the missing-file alarm
  EXPECT_TRUE(board.RootFiles('D').empty());
}

struct DriveError {
  const char* name;
  std::function<void(Board&, BoardConfig&)> prepare;
  std::vector<std::string> log;
  int row;
  std::string screenText;  // empty: the screen stays cleared
};

// Drive D: mapped to a folder that does not exist: no medium in the drive.
DriveError MissingMedium() {
  return {"missing medium",
          [](Board& b, BoardConfig&) { b.drives.MapTo('D', b.drives.Base() / "no-disk"); },
          {"Backup disk D: not found or media error. Backup aborted! " + kStamp},
          11,
          "A formatted diskette must be in the backup drive!"};
}

// Drive D: mapped to a plain file: an unformatted medium.
DriveError MediumNotAFolder() {
  return {"medium that is not a folder",
          [](Board& b, BoardConfig&) {
            std::ofstream(b.drives.Base() / "plain-file") << "x";
            b.drives.MapTo('D', b.drives.Base() / "plain-file");
          },
          {"Backup disk D: not formatted on " + kStamp},
          0,
          ""};
}

TEST(FullBackup, BackupDriveErrorsEndInTheTrapBeforeAnythingIsMade) {
  const std::vector<DriveError> cases = {
      {"unmapped letter",
       [](Board&, BoardConfig& c) { c.backupDrive = "E"; },
       {"Backup drive E: not found at " + kStamp + ". Backup aborted!"},
       11,
       "Backup drive E: does not exist!"},
      MissingMedium(),
      MediumNotAFolder(),
  };
  for (const DriveError& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.WriteBoardFiles();
    BoardConfig config;
    c.prepare(board, config);
    board.WriteConfig(config);
    const TextScreen screen = board.Run({"/B"});
    EXPECT_EQ(board.LogTexts(), c.log);
    if (c.screenText.empty()) {
      for (int row = 1; row <= 24; ++row)
        EXPECT_EQ(RowText(screen, row), std::string(80, ' ')) << row;
    } else {
      EXPECT_NE(RowText(screen, c.row).find(c.screenText), std::string::npos)
          << RowText(screen, c.row);
    }
    EXPECT_TRUE(Archives(board, 'C').empty());
  }
}

// INCREMENTAL reaches the backup drive first in its search for the
// reference file: a drive without a readable medium ends there, with no
// fall-back; a letter that names no drive finds nothing and falls back.
TEST(IncrementalBackup, BackupDriveErrorsEndInTheTrapAtTheMarkerSearch) {
  const std::string fallBack =
      "FULL Backup MUST be run before INCREMENTAL! Defaulting to FULL! " + kStamp;
  const std::vector<DriveError> cases = {
      MissingMedium(),
      MediumNotAFolder(),
      {"unmapped letter",
       [](Board&, BoardConfig& c) { c.backupDrive = "E"; },
       // after the fall-back's 5-second wait
       {fallBack, "Backup drive E: not found at 03-07-2024 at 14:05:14. Backup aborted!"},
       11,
       "Backup drive E: does not exist!"},
  };
  for (const DriveError& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.WriteBoardFiles();
    BoardConfig config;
    config.backupProcedure = "I";
    c.prepare(board, config);
    board.WriteConfig(config);
    const TextScreen screen = board.Run({"/B"});
    EXPECT_EQ(board.LogTexts(), c.log);
    if (c.screenText.empty()) {
      EXPECT_EQ(RowText(screen, 11), std::string(80, ' '));
    } else {
      EXPECT_NE(RowText(screen, c.row).find(c.screenText), std::string::npos)
          << RowText(screen, c.row);
    }
    EXPECT_EQ(board.Showed(2, "Configuration Error"), c.log.front() == fallBack);
  }
}

// A full or write-protected medium needs a small file system of its own.
TEST(FullBackup, FullOrReadOnlyBackupDriveEndsInTheTrap) {
  struct Case {
    const char* options;
    bool fill;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"size=8k", true, {"The backup diskette is full! " + kStamp + ". Back aborted!"}},
      {"ro,size=64k",
       false,
       {"(70). An unknown error occurred on " + kStamp,
        "Please report ERROR NUMBER in brackets to Author or Distributor. Thank you."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Board board;
    const auto medium = board.drives.Base() / "medium";
    TinyDisk disk(medium, c.options);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    if (c.fill) {
      std::ofstream filler(medium / "FILLER.BIN", std::ios::binary);
      filler << std::string(64 * 1024, 'x');  // more than fits
    }
    board.drives.MapTo('D', medium);
    board.WriteBoardFiles();
    board.WriteConfig({});
    board.Run({"/B"});
    EXPECT_EQ(board.LogTexts(), c.log);
    EXPECT_TRUE(Archives(board, 'C').empty());
  }
}

TEST(FullBackup, CopiesThatFailOnAFillingDriveAreReported) {
  Board board;
  const auto medium = board.drives.Base() / "medium";
  TinyDisk disk(medium, "size=128k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  board.drives.MapTo('D', medium);
  board.WriteBoardFiles();
  board.WriteConfig({});
  // The set fits when the copies start; then something else fills the
  // drive to 8 KB free.
  bool filled = false;
  board.devices.onPresent = [&](const TextScreen& screen) {
    if (filled || RowText(screen, 10).find("Moving Backups") == std::string::npos) return;
    filled = true;
    std::ofstream(medium / "FILLER.BIN", std::ios::binary)
        << std::string(std::filesystem::space(medium).available - 8192, 'x');
  };
  board.Run({"/B"});
  ASSERT_TRUE(filled);

  const std::vector<std::string> log = board.LogTexts();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "Backup was started at " + kTimeOnDate);
  EXPECT_EQ(log.back(), "Backup was completed with errors at " + kTimeOnDate);
  // One entry per failed COPY, each naming its command and a reason; the
  // copies after the first failure were still tried. Each archive not
  // copied stays in the work folder, and an entry says where.
  std::vector<std::string> failures;
  std::set<std::string> kept;
  const std::string staysIn = " was not copied; it stays in C:\\KXSAVE\\";
  for (auto entry = log.begin() + 1; entry != log.end() - 2; ++entry) {
    if (StartsWith(*entry, "Read back from D:\\")) continue;  // the archives that arrived
    const std::size_t stays = entry->find(staysIn);
    if (stays != std::string::npos) {
      EXPECT_EQ(entry->substr(stays + staysIn.size()), entry->substr(0, stays)) << *entry;
      kept.insert(entry->substr(0, stays));
      continue;
    }
    failures.push_back(*entry);
    EXPECT_TRUE(StartsWith(*entry, "Command failed: COPY \\KXSAVE\\")) << *entry;
    const std::size_t dash = entry->find(" D:\\ >NUL - ");
    ASSERT_NE(dash, std::string::npos) << *entry;
    EXPECT_GT(entry->size(), dash + 12) << "no reason: " << *entry;
  }
  EXPECT_GE(failures.size(), 2u);
  EXPECT_EQ(kept.size(), failures.size());
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(board.drives.Root('C') / "KXSAVE"))
    if (Upper(e.path().filename().string()).ends_with(".ZIP")) left.insert(e.path().filename());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(board.Showed(12, "Backup of KORVAX Data Completed WITH ERRORS at  2:05:09 pm"));
  EXPECT_FALSE(board.Showed(12, "Backup of KORVAX Data Completed at "));
}

// The board's other files, in its folders and below them, are counted in
// one entry; \KXSAVE is not the board's.
TEST(FullBackup, FilesInNoGroupAreCountedAfterTheBackup) {
  Board board;
  board.WriteBoardFiles();
  board.drives.WriteFile('C', "KX/PROGRAMS/BBS.EXE", "0123456789");
  board.drives.WriteFile('C', "KX/FILES/AREA1/GAME.ZIP", "01234567890123456789");
  board.drives.WriteFile('C', "KX/README.TXT", "hello");
  board.drives.WriteFile('C', "KX/WORK/NODE1.TMP", "tmp");
  board.drives.WriteFile('C', "KXSAVE/NOTES.TXT", "not the board's");
  board.WriteConfig({});
  board.Run({"/B"});
  const std::vector<std::string> log = board.LogTexts();
  ASSERT_EQ(log.size(), 5u);  // started, the read-back, the files in no group, sizes, completed
  EXPECT_EQ(log[2],
            "4 files of the board (38 bytes) are in no group and not in the backup " + kStamp);
  EXPECT_TRUE(StartsWith(log[3], "Backup read 17 files of 793 bytes; ")) << log[3];
}

TEST(IncrementalBackup, MissingArchiverIsReportedForEveryGroup) {
  Board board;
  board.WriteBoardFiles();
  board.WriteConfig({});
  board.Run({"/B"});
  BoardConfig config;
  config.backupProcedure = "I";
  config.backupCallerLogs = "N";
  board.WriteConfig(config);
  board.programDir = (board.drives.Base() / "no-programs").string();
  std::filesystem::create_directories(board.programDir);
  board.Run({"/B"});

  const std::vector<std::string> log = board.LogTexts();
  // begun, 14 groups, the caller logs left out, the read-back and its result,
  // sizes, completed
  ASSERT_EQ(log.size(), 20u);
  EXPECT_EQ(log[1],
            "Command failed: PKZIP -ex -f D:\\AUTOEXEC.ZIP -P C:\\AUTOEXEC.BAT >NUL - Bad command "
            "or file name");
  EXPECT_EQ(log[14],
            "Command failed: PKZIP -ex -f D:\\KXWRKBAT.ZIP -P C:\\KX\\WORK\\*.BAT >NUL - Bad "
            "command or file name");
  EXPECT_EQ(log[15], "Read-back of D:\\ failed: Bad command or file name");
  EXPECT_EQ(log.back(), "KXVAULT procedure completed with errors at " + kTimeOnDate);
  EXPECT_TRUE(board.Showed(12, "Backup of KORVAX Data Completed WITH ERRORS using PKZIP"));
}

TEST(FullBackup, NoGroupPresentEndsInTheTrapAtTheDeletion) {
  Board board;
  for (const char* folder : {"KX/WORK", "KX/DISPLAY"})
    std::filesystem::create_directories(board.drives.Root('C') / folder);
  board.WriteConfig({});
  board.Run({"/B"});
  EXPECT_EQ(board.LogTexts(),
            (std::vector<std::string>{"Backup was started at " + kTimeOnDate,
                                      "You must run a FULL backup before INCREMENTAL! " + kStamp}));
  EXPECT_EQ(board.drives.ReadFile('D', "KXVAULT.REF"), ReferenceFileBytes());
}

}  // namespace
}  // namespace kx::testing
