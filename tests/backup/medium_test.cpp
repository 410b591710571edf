// The backup medium over several nights: a USB-like medium (a tmpfs) that
// is not mounted or goes away during the run, earlier sets kept in dated
// folders and pruned by count and for room, and a restore from an earlier
// set.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "backup/archive_set.h"
#include "backup/board_fixture.h"
#include "support/scenario.h"

namespace kx::testing {
namespace {

namespace fs = std::filesystem;

// KXVAULT_KEEP for the length of a test.
class KeepSetting {
 public:
  explicit KeepSetting(const std::optional<std::string>& value) {
    if (value) ::setenv("KXVAULT_KEEP", value->c_str(), 1);
  }
  ~KeepSetting() { ::unsetenv("KXVAULT_KEEP"); }
};

// The folders in the root of a drive, by name.
std::set<std::string> Folders(const Board& board, char drive) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(board.drives.Root(drive)))
    if (e.is_directory()) names.insert(e.path().filename().string());
  return names;
}

// Dates the set in the root of a drive as made at noon on a day of March
// 2024 (noon, so that the local date is that day in any time zone).
void DateTheSet(const Board& board, char drive, int day) {
  using namespace std::chrono;
  const auto when = file_clock::from_sys(sys_seconds{sys_days{year{2024} / 3 / day} + hours{12}});
  for (const auto& e : fs::directory_iterator(board.drives.Root(drive)))
    if (e.is_regular_file()) fs::last_write_time(e.path(), when);
}

std::string Night(int day) {
  return "202403" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".KXV";
}

// The names of a set: the archives of every group of the board, and the
// marker.
std::set<std::string> WholeSet() {
  std::set<std::string> names{"KXVAULT.REF"};
  for (const ArchiveSet& set : kArchiveSets) names.insert(set.archive);
  return names;
}

std::set<std::string> FilesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  return names;
}

std::uint64_t Inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

BoardConfig Incremental() {
  BoardConfig config;
  config.backupProcedure = "I";
  return config;
}

// A medium mounted on D:'s folder, which the last backup found there, is
// unmounted: FULL and INCREMENTAL are refused on the drive-missing screen
// with an entry naming the folder, and nothing is written under the bare
// mount point. Mounted again, the backup goes on.
TEST(BackupMedium, AnUnmountedMediumIsRefusedAndAMountedOneGoesOn) {
  for (const char* procedure : {"F", "I"}) {
    SCOPED_TRACE(procedure);
    Board board;
    const fs::path medium = board.drives.Base() / "usb";
    std::optional<TinyDisk> disk(std::in_place, medium, "size=1m");
    if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    board.drives.MapTo('D', medium);
    board.WriteBoardFiles();
    board.WriteConfig({});
    board.Run({"/B"});
    EXPECT_EQ(board.LogTexts().back(), "Backup was completed at 14:05:09 on 03-07-2024");
    EXPECT_TRUE(StartsWith(board.drives.ReadFile('C', "KXSAVE/KXVAULT.DEV"), "D: apart "));

    disk.reset();  // the medium is not mounted; its mount point stays
    BoardConfig config;
    config.backupProcedure = procedure;
    board.WriteConfig(config);
    const TextScreen screen = board.Run({"/B"});
    const std::vector<std::string> log = board.LogTexts();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(StartsWith(
        log[0], "Backup drive D: (" + medium.string() + ") lies on the work drive's file system ("))
        << log[0];
    EXPECT_NE(log[0].find("the medium seems not to be mounted. Nothing was written"),
              std::string::npos)
        << log[0];
    EXPECT_EQ(log[1], "Backup drive D: not found at " + kStamp + ". Backup aborted!");
    EXPECT_EQ(RowText(screen, 11).find("Backup drive D: does not exist!") != std::string::npos,
              true);
    EXPECT_TRUE(fs::is_empty(medium));
    EXPECT_FALSE(fs::exists(board.drives.Root('C') / "KXSAVE" / "MAINDAT.ZIP"));

    disk.emplace(medium, "size=1m");  // mounted again (an empty medium)
    board.WriteConfig(config);
    board.Run({"/B"});
    EXPECT_TRUE(StartsWith(board.LogTexts().back(), "Backup was completed at "));
    EXPECT_EQ(FilesIn(medium), WholeSet());
  }
}

// The medium goes away (umount -l) while a run writes to it: the writes
// stop, the entry names what reached the medium, the archives not copied
// stay in \KXSAVE, and the run completes with errors. Nothing of the night
// is left under the bare mount point but the one write under way.
TEST(BackupMedium, AMediumUnmountedDuringTheRunStopsTheWrites) {
  struct Case {
    const char* procedure;
    const char* banner;  // row 10 while the archive is written
    const char* during;  // the archive whose write the medium goes away in
    const char* what;
    const char* completed;
  };
  const std::vector<Case> cases = {
      {"F", "Moving Backups", "KX-CLR.ZIP", "copied", "Backup was completed with errors at "},
      {"I", "Compressing", "KX-CLR.ZIP", "freshened",
       "KXVAULT procedure completed with errors at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    Board board;
    const fs::path medium = board.drives.Base() / "usb";
    TinyDisk disk(medium, "size=1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    board.drives.MapTo('D', medium);
    board.WriteBoardFiles();
    board.WriteConfig({});
    board.Run({"/B"});  // the first night, onto the medium
    BoardConfig config;
    config.backupProcedure = c.procedure;
    board.WriteConfig(config);
    bool gone = false;
    board.devices.onPresent = [&](const TextScreen& screen) {
      if (gone || RowText(screen, 10).find(c.banner) == std::string::npos ||
          RowText(screen, 13).find(c.during) == std::string::npos)
        return;
      gone = std::system(("umount -l '" + medium.string() + "'").c_str()) == 0;
    };
    board.Run({"/B"});
    ASSERT_TRUE(gone);

    const std::vector<std::string> log = board.LogTexts();
    // KX-CLR.ZIP comes third in the copy order and in the table.
    const std::string order = "AUTOEXEC.ZIP, CONFIG.ZIP";
    EXPECT_EQ(CountWith(log, "Archives that reached that medium: " + order +
                                 "; no further archive is " + c.what + " " + kStamp),
              1u);
    EXPECT_TRUE(StartsWith(log.back(), c.completed)) << log.back();
    if (std::string(c.procedure) == "F") {
      // The archive under way and every later one stay in the work folder.
      EXPECT_EQ(CountWith(log, " was not copied; it stays in C:\\KXSAVE\\"), 14u);
      EXPECT_TRUE(fs::exists(board.drives.Root('C') / "KXSAVE" / "KX-CLR.ZIP"));
    }
    std::set<std::string> stray;
    for (const auto& e : fs::directory_iterator(medium)) stray.insert(e.path().filename());
    EXPECT_LE(stray.size(), 1u);
  }
}

// Nights with KXVAULT_KEEP: each night keeps the set it replaces in the
// folder of the night that set was made, the oldest beyond the count go,
// and a second backup of one night replaces that night's folder. Diskette
// drives keep none, and a value that is not a count is logged.
TEST(EarlierSets, KeptOnePerNightAndPrunedByCount) {
  struct Case {
    const char* name;
    std::optional<std::string> keep;
    char drive;
    std::vector<int> days;  // the day each night's set is dated
    std::set<std::string> folders;
    const char* entry;  // an entry the last night logs, or nullptr
  };
  const std::vector<Case> cases = {
      {"the default keeps seven",
       std::nullopt,
       'D',
       {1, 2, 3},
       {Night(1), Night(2), Night(3)},
       nullptr},
      {"two kept", "2", 'D', {1, 2, 3, 4}, {Night(3), Night(4)}, nullptr},
      {"one night twice", "3", 'D', {1, 2, 2}, {Night(1), Night(2)}, nullptr},
      {"none kept", "0", 'D', {1, 2}, {}, nullptr},
      {"a diskette drive", std::nullopt, 'A', {1, 2}, {}, nullptr},
      {"not a count",
       "seven",
       'D',
       {1},
       {Night(1)},
       "KXVAULT_KEEP=seven is not a number from 0 to 999; 7 earlier sets are kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeepSetting keep(c.keep);
    Board board;
    board.drives.Map(c.drive);
    board.WriteBoardFiles();
    BoardConfig config;
    config.backupDrive = std::string(1, c.drive);
    board.WriteConfig(config);
    board.Run({"/B"});
    for (const int day : c.days) {
      DateTheSet(board, c.drive, day);
      board.WriteConfig(config);
      board.Run({"/B"});
    }
    EXPECT_EQ(Folders(board, c.drive), c.folders);
    for (const std::string& folder : c.folders)
      EXPECT_EQ(FilesIn(board.drives.Root(c.drive) / folder), WholeSet()) << folder;
    const std::vector<std::string> log = board.LogTexts();
    if (c.entry) {
      EXPECT_EQ(CountWith(log, c.entry), 1u);
    }
    EXPECT_EQ(log.back(), "Backup was completed at 14:05:09 on 03-07-2024");
  }
}

// An INCREMENTAL night keeps the set it freshens: an archive whose group
// did not change is the same file in both (it costs no room), a changed one
// is the old archive in the earlier set and the new one in the root.
TEST(EarlierSets, AnIncrementalNightKeepsTheSetItFreshens) {
  Board board;
  board.WriteBoardFiles();
  board.WriteConfig({});
  board.Run({"/B"});
  DateTheSet(board, 'D', 5);
  board.drives.WriteFile('C', "KX/USERS.DAT", "changed users\r\n");
  board.WriteConfig(Incremental());
  board.Run({"/B"});

  const fs::path root = board.drives.Root('D');
  const fs::path kept = root / Night(5);
  EXPECT_EQ(FilesIn(kept), WholeSet());
  EXPECT_EQ(Inode(kept / "KX-MNU.ZIP"), Inode(root / "KX-MNU.ZIP"));
  EXPECT_NE(Inode(kept / "MAINDAT.ZIP"), Inode(root / "MAINDAT.ZIP"));
  EXPECT_EQ(ZipContents(kept / "MAINDAT.ZIP").at("KX/USERS.DAT"),
            "KORVAX board file KX/USERS.DAT\r\nline two\r\n");
  EXPECT_EQ(ZipContents(root / "MAINDAT.ZIP").at("KX/USERS.DAT"), "changed users\r\n");
}

// The drive mapped to an earlier set restores that night; the drive itself
// restores the last night, its earlier sets left alone.
TEST(EarlierSets, ARestoreFromAnEarlierSetBringsThatNightBack) {
  Board board;
  board.WriteBoardFiles();
  board.WriteConfig({});
  board.Run({"/B"});
  DateTheSet(board, 'D', 5);
  board.drives.WriteFile('C', "KX/USERS.DAT", "damaged\r\n");
  board.WriteConfig({});
  board.Run({"/B"});
  const fs::path root = board.drives.Root('D');

  board.drives.MapTo('D', root / Night(5));
  board.Run({"/R"}, {"Y", " "});
  EXPECT_EQ(board.drives.ReadFile('C', "KX/USERS.DAT"),
            "KORVAX board file KX/USERS.DAT\r\nline two\r\n");
  EXPECT_EQ(board.LogTexts().back().find("KXVAULT Restoration completed at "), 0u);

  board.drives.MapTo('D', root);
  board.Run({"/R"}, {"Y", " "});
  EXPECT_EQ(board.drives.ReadFile('C', "KX/USERS.DAT"), "damaged\r\n");
  EXPECT_EQ(Folders(board, 'D'), std::set<std::string>{Night(5)});
}

// A small medium over several nights: the oldest earlier sets are removed
// for room, one entry each, the set of the night last; a night that does
// not fit even without them is refused before anything on the medium is
// replaced.
TEST(EarlierSets, PrunedForRoomOrTheBackupRefused) {
  struct NightCase {
    bool fill;                        // something else takes the rest of the medium first
    std::vector<std::string> middle;  // the entries between start and end, each a beginning
    std::set<std::string> folders;
  };
  const std::string removed = " removed for room: the backup needs 73728 bytes on drive D:\\, ";
  const std::string dropped = "The set on drive D:\\ is not kept as D:\\" + Night(4) +
                              ": no room: with it the backup needs";
  // The board's archives take a page each: a set is 17 pages of the 50.
  const std::vector<NightCase> nights = {
      {false, {}, {}},
      {false, {}, {Night(1)}},
      {false, {"Earlier set D:\\" + Night(1) + removed}, {Night(2)}},
      {false, {"Earlier set D:\\" + Night(2) + removed}, {Night(3)}},
      {true, {"Earlier set D:\\" + Night(3) + " removed for room", dropped}, {}},
      {true, {"Backup drive D: ("}, {}},
  };
  Board board;
  const fs::path medium = board.drives.Base() / "usb";
  TinyDisk disk(medium, "size=200k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  board.drives.MapTo('D', medium);
  board.WriteBoardFiles();
  for (std::size_t i = 0; i < nights.size(); ++i) {
    SCOPED_TRACE("night " + std::to_string(i + 1));
    const NightCase& night = nights[i];
    if (night.fill) {
      std::ofstream(medium / ("FILLER" + std::to_string(i) + ".BIN"), std::ios::binary)
          << std::string(fs::space(medium).available, 'x');
    }
    const std::uint64_t before = Inode(medium / "MAINDAT.ZIP");
    board.WriteConfig({});
    board.Run({"/B"});
    DateTheSet(board, 'D', static_cast<int>(i) + 1);
    std::vector<std::string> log = board.LogTexts();
    // The read-back's result and what the night read come just before the end.
    std::erase_if(log, [](const std::string& e) {
      return StartsWith(e, "Backup read ") || StartsWith(e, "Read back from D:\\");
    });
    ASSERT_EQ(log.size(), night.middle.size() + 2);
    for (std::size_t e = 0; e < night.middle.size(); ++e)
      EXPECT_TRUE(StartsWith(log[e + 1], night.middle[e])) << log[e + 1];
    EXPECT_EQ(Folders(board, 'D'), night.folders);
    if (i + 1 < nights.size()) {
      EXPECT_EQ(log.back(), "Backup was completed at 14:05:09 on 03-07-2024");
      continue;
    }
    EXPECT_NE(log[1].find(") has no room for the new set: it needs 4096 bytes and 0 are free. "
                          "Nothing on the drive was replaced; the new archives stay in "
                          "C:\\KXSAVE " +
                          kStamp),
              std::string::npos)
        << log[1];
    EXPECT_EQ(log.back(), "The backup diskette is full! " + kStamp + ". Back aborted!");
    EXPECT_EQ(Inode(medium / "MAINDAT.ZIP"), before);
  }
}

}  // namespace
}  // namespace kx::testing
