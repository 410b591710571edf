// The backup medium over several nights: a board folder that is gone fails
// the run and leaves the archives of its groups on the medium as they
// were; a group that vanished is named in FULL when its old archive is
// still on the medium; and every archive is read back from the medium, so
// that one damaged between the copy and the check is found, logged and
// keeps its work copy.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "backup/board_fixture.h"
#include "support/scenario.h"

namespace kx::testing {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> MediumBytes(const Board& board) {
  std::map<std::string, std::string> bytes;
  for (const auto& e : fs::directory_iterator(board.drives.Root('D')))
    if (e.is_regular_file()) bytes[e.path().filename().string()] = Slurp(e.path());
  return bytes;
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& log, const std::string& start) {
  std::vector<std::string> found;
  std::copy_if(log.begin(), log.end(), std::back_inserter(found),
               [&](const std::string& e) { return StartsWith(e, start); });
  return found;
}

// The archives of the board files in these folders (paths below C:\).
std::set<std::string> ArchivesOf(const std::set<std::string>& folders) {
  std::set<std::string> names;
  for (const BoardFile& f : kBoardFiles) {
    const std::string path = f.path;
    if (folders.contains(path.substr(0, path.rfind('/') + 1))) names.insert(f.archive);
  }
  return names;
}

// One night's backup, FULL ("F") or INCREMENTAL ("I"); returns its entries.
std::vector<std::string> Night(Board& board, const char* procedure,
                               const std::string& writeResults = "Y") {
  BoardConfig config;
  config.backupProcedure = procedure;
  config.writeResults = writeResults;
  board.WriteConfig(config);  // the log starts empty
  board.Run({"/B"});
  return board.LogTexts();
}

// The work folder moves away for two nights (FULL, then INCREMENTAL), a
// file takes its place for one, then the whole KX folder goes for one: each
// missing folder is one failure entry
// naming its DOS and host paths, its groups get no other entry, the groups
// that are there are backed up, and the archives of the missing folders'
// groups stay on the medium byte for byte. Back in place, the next FULL is
// clean.
TEST(MissingFolder, IsAFailureAndItsGroupsArchivesStayOnTheMedium) {
  Board board;
  board.WriteBoardFiles();
  ASSERT_EQ(WithPrefix(Night(board, "F"), "Backup was completed at ").size(), 1u);
  const fs::path c = board.drives.Root('C');
  const auto entryFor = [&](const std::string& dos, const std::string& host,
                            const std::string& why = "not found") {
    return "Board folder " + dos + " " + why + " (" + (c / host).string() +
           "); its groups are not backed up and their archives on D:\\ are kept";
  };
  struct Case {
    const char* what;
    std::string moved;  // below C:\, moved away for the night
    const char* procedure;
    std::set<std::string> gone;  // the board folders gone with it
    std::vector<std::string> entries;
    std::string completed;
    bool fileInItsPlace = false;
  };
  const std::vector<Case> nights = {
      {"work folder gone, FULL",
       "KX/WORK",
       "F",
       {"KX/WORK/"},
       {entryFor("C:\\KX\\WORK\\", "KX/WORK")},
       "Backup was completed with errors at "},
      {"work folder gone, INCREMENTAL",
       "KX/WORK",
       "I",
       {"KX/WORK/"},
       {entryFor("C:\\KX\\WORK\\", "KX/WORK")},
       "KXVAULT procedure completed with errors at "},
      {"a file in the work folder's place, FULL",
       "KX/WORK",
       "F",
       {"KX/WORK/"},
       {entryFor("C:\\KX\\WORK\\", "KX/WORK", "is not a folder")},
       "Backup was completed with errors at ",
       true},
      {"the whole KX folder gone, FULL",
       "KX",
       "F",
       {"KX/", "KX/WORK/", "KX/DISPLAY/"},
       {entryFor("C:\\KX\\DISPLAY\\", "KX/DISPLAY"), entryFor("C:\\KX\\WORK\\", "KX/WORK"),
        entryFor("C:\\KX\\", "KX")},
       "Backup was completed with errors at "},
  };
  for (const Case& n : nights) {
    SCOPED_TRACE(n.what);
    const std::string users = std::string("users on the night: ") + n.what + "\r\n";
    board.drives.WriteFile('C', "KX/USERS.DAT", users);
    const auto before = MediumBytes(board);
    fs::rename(c / n.moved, c / "MOVED");
    if (n.fileInItsPlace) board.drives.WriteFile('C', n.moved, "not a folder");
    const std::vector<std::string> log = Night(board, n.procedure);
    fs::remove(c / n.moved);
    fs::rename(c / "MOVED", c / n.moved);

    EXPECT_EQ(WithPrefix(log, "Board folder "), n.entries);
    EXPECT_TRUE(WithPrefix(log, "KORVAX ").empty()) << "a not-found entry for a group";
    EXPECT_EQ(WithPrefix(log, n.completed).size(), 1u);
    const auto after = MediumBytes(board);
    for (const std::string& archive : ArchivesOf(n.gone))
      EXPECT_EQ(after.at(archive), before.at(archive)) << archive;
    if (!n.gone.contains("KX/")) {
      EXPECT_EQ(ZipContents(board.drives.Root('D') / "MAINDAT.ZIP").at("KX/USERS.DAT"), users);
    }
  }
  const std::vector<std::string> back = Night(board, "F");
  EXPECT_TRUE(WithPrefix(back, "Board folder ").empty());
  EXPECT_EQ(WithPrefix(back, "Backup was completed at ").size(), 1u);
}

// A group whose files are all gone: FULL names it as INCREMENTAL does, a
// warning that leaves the completion as it is, for as long as the medium
// holds its archive from an earlier night (a restore would bring that
// back); on a medium without it, nothing is said.
TEST(VanishedGroup, FullNamesItWhileTheMediumHoldsItsArchive) {
  Board board;
  board.WriteBoardFiles();
  Night(board, "F");
  fs::remove(board.drives.Root('C') / "KX/DISPLAY/WELCOME.RIP");
  const std::string notFound = "KORVAX RIP Display Files not found at " + kStamp;
  for (int night = 2; night <= 3; ++night) {
    SCOPED_TRACE(night);
    const std::vector<std::string> log = Night(board, "F", night == 2 ? "Y" : "N");
    EXPECT_EQ(WithPrefix(log, "KORVAX "), std::vector<std::string>{notFound});
    EXPECT_TRUE(board.Showed(12, "Backup of KORVAX Data Completed at  2:05:09 pm"));
    EXPECT_TRUE(fs::exists(board.drives.Root('D') / "KX-RIP.ZIP"));
  }
  fs::remove(board.drives.Root('D') / "KX-RIP.ZIP");
  EXPECT_TRUE(WithPrefix(Night(board, "F"), "KORVAX ").empty());
}

// Damages an archive on the medium once, when the read-back is shown in
// the status row: after the copies (FULL) or the freshening (INCREMENTAL)
// and before the check reads it. The central record's CRC of its first
// entry is changed, so the check finds a CRC error.
void DamageWhenChecked(Board& board, const std::string& archive) {
  board.devices.onPresent = [&board, archive, done = false](const TextScreen& screen) mutable {
    if (done || RowText(screen, 21).find("Checking Drive D:\\") == std::string::npos) return;
    done = true;
    const fs::path path = board.drives.Root('D') / archive;
    std::string bytes = Slurp(path);
    const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    bytes[central + 16] = static_cast<char>(bytes[central + 16] ^ 0x5A);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
}

// The read-back finds an archive damaged on the medium: one entry names
// the archive and its problem whatever writeResults says, the result entry
// counts what was checked when results are written, FULL keeps the work
// copy of that archive (the others are deleted), and the run completes with
// errors. A night without damage reads back clean.
TEST(ReadBack, AnArchiveDamagedOnTheMediumIsFoundAndKeepsItsWorkCopy) {
  struct Case {
    const char* procedure;
    std::string writeResults;
    std::string completed;  // the final message
  };
  const std::vector<Case> cases = {
      {"F", "Y", "Backup of KORVAX Data Completed WITH ERRORS at  2:05:09 pm"},
      {"F", "N", "Backup of KORVAX Data Completed WITH ERRORS at  2:05:09 pm"},
      {"I", "Y", "Backup of KORVAX Data Completed WITH ERRORS using PKZIP"},
  };
  const std::string damaged = "D:\\MAINDAT.ZIP did not read back intact: KX/USERS.DAT: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.procedure) + ", writeResults " + c.writeResults);
    Board board;
    board.WriteBoardFiles();
    std::vector<std::string> log = Night(board, "F");
    EXPECT_EQ(WithPrefix(log, "Read back from D:\\ at "),
              std::vector<std::string>{"Read back from D:\\ at 14:05:09 on 03-07-2024: 16 "
                                       "archives and 17 files checked, no errors"});
    board.drives.WriteFile('C', "KX/USERS.DAT", "users, changed\r\n");
    DamageWhenChecked(board, "MAINDAT.ZIP");
    log = Night(board, c.procedure, c.writeResults);

    EXPECT_TRUE(board.Showed(21, "Checking Drive D:\\"));
    const std::vector<std::string> found = WithPrefix(log, "D:\\");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], damaged + "damaged: CRC error");
    EXPECT_EQ(WithPrefix(log, "Read back from D:\\ at ").size(), c.writeResults == "Y" ? 1u : 0u);
    if (c.writeResults == "Y") {
      EXPECT_TRUE(WithPrefix(log, "Read back from D:\\ at ")[0].ends_with(
          ": 16 archives and 17 files checked, 1 archive not intact"));
    }
    std::set<std::string> work;
    for (const auto& e : fs::directory_iterator(board.drives.Root('C') / "KXSAVE"))
      if (e.path().extension() == ".ZIP") work.insert(e.path().filename().string());
    if (std::string(c.procedure) == "F") {
      EXPECT_EQ(work, std::set<std::string>{"MAINDAT.ZIP"});
      EXPECT_EQ(WithPrefix(log, "MAINDAT.ZIP did not read back intact; it stays in "),
                std::vector<std::string>{
                    "MAINDAT.ZIP did not read back intact; it stays in C:\\KXSAVE\\MAINDAT.ZIP"});
      EXPECT_EQ(ZipContents(board.drives.Root('C') / "KXSAVE/MAINDAT.ZIP").at("KX/USERS.DAT"),
                "users, changed\r\n");
    } else {
      EXPECT_TRUE(work.empty());
    }
    EXPECT_TRUE(board.Showed(12, c.completed));
  }
}

}  // namespace
}  // namespace kx::testing
