// The /B command where the board or the backup drive is not as it should
// be: a backup drive that overlaps the board, group folders that cannot be
// searched and links that are not followed, a work archive whose copy
// fails, every problem line of a failed command (up to a cap) and the notes
// of a freshen that leaves files out; and a board folder whose host path is
// longer than one system call takes.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "backup/archive_set.h"
#include "backup/board_fixture.h"
#include "backup/drive_overlap.h"
#include "programs/outside_programs.h"
#include "support/deep_folders.h"
#include "support/scenario.h"

namespace kx::testing {
namespace {

namespace fs = std::filesystem;

bool AnyZipUnder(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    if (name.ends_with(".ZIP")) return true;
  }
  return false;
}

// The board's bytes, by path below C:\ (the work folder left out).
std::map<std::string, std::string> BoardBytes(const Board& board) {
  std::map<std::string, std::string> bytes;
  for (const BoardFile& f : kBoardFiles) bytes[f.path] = board.drives.ReadFile('C', f.path);
  return bytes;
}

struct OverlapCase {
  const char* name;
  std::function<fs::path(Board&)> mapD;  // maps D: and returns the folder it overlaps
  std::string why;                       // in the log entry, before the board folder
  std::string boardFolder;               // as the entry names it
};

// Three nights with a backup drive that lies on the board: each is refused
// on an error screen before anything is written, with one entry naming both
// host folders, and the board and its work folder are left as they were.
TEST(BackupDrive, OverlappingLayoutsAreRefusedEveryNight) {
  const std::vector<OverlapCase> cases = {
      {"D: is \\KXSAVE",
       [](Board& b) {
         b.drives.MapTo('D', b.drives.Root('C') / "KXSAVE");
         return b.drives.Root('C') / "KXSAVE";
       },
       " is the work folder ", "C:\\KXSAVE"},
      {"D: inside \\KXSAVE",
       [](Board& b) {
         fs::create_directories(b.drives.Root('C') / "KXSAVE/BACKUP");
         b.drives.MapTo('D', b.drives.Root('C') / "KXSAVE/BACKUP");
         return b.drives.Root('C') / "KXSAVE";
       },
       " lies inside the work folder ", "C:\\KXSAVE"},
      {"D: is the folder callers.* reads, through a link",
       [](Board& b) {
         fs::create_directory_symlink(b.drives.Root('C') / "KX/WORK", b.drives.Base() / "dlink");
         b.drives.MapTo('D', b.drives.Base() / "dlink");
         return b.drives.Root('C') / "KX/WORK";
       },
       " is the folder ", "C:\\KX\\WORK\\"},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.WriteBoardFiles();
    const fs::path overlapped = c.mapD(board);
    const auto before = BoardBytes(board);
    for (const char* procedure : {"F", "I", "I"}) {
      BoardConfig config;
      config.backupProcedure = procedure;
      board.WriteConfig(config);
      const TextScreen screen = board.Run({"/B"}, {"x"});
      EXPECT_NE(RowText(screen, 11).find("Backup drive D: overlaps the board's files!"),
                std::string::npos)
          << RowText(screen, 11);
      EXPECT_NE(RowText(screen, 2).find("Drive Error"), std::string::npos);
      const std::vector<std::string> log = board.LogTexts();
      ASSERT_EQ(log.size(), 1u) << procedure;
      const std::string dHost = board.drives.Roots()[3];
      EXPECT_EQ(log[0].rfind("Backup drive D: (" + dHost + ")" + c.why + c.boardFolder + " (" +
                                 overlapped.string() + ")",
                             0),
                0u)
          << log[0];
      EXPECT_TRUE(log[0].ends_with(". Backup aborted! " + kStamp)) << log[0];
      EXPECT_FALSE(board.Showed(13, "AUTOEXEC.ZIP"));  // no archiver ran
    }
    EXPECT_FALSE(fs::exists(overlapped / "KXVAULT.REF"));
    EXPECT_FALSE(AnyZipUnder(board.drives.Root('C')));
    EXPECT_EQ(BoardBytes(board), before);
  }
}

// A drive on a board folder whose groups take none of the backup's names is
// no overlap: three nights complete, and no archive is taken into another.
TEST(BackupDrive, AFolderWhoseMasksTakeNoArchiveIsUsable) {
  Board board;
  board.WriteBoardFiles();
  board.drives.MapTo('D', board.drives.Root('C') / "KX/DISPLAY");
  for (const char* procedure : {"F", "I", "I"}) {
    SCOPED_TRACE(procedure);
    BoardConfig config;
    config.backupProcedure = procedure;
    board.WriteConfig(config);
    board.Run({"/B"});
    const std::vector<std::string> log = board.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().find("with errors"), std::string::npos) << log.back();
    EXPECT_EQ(
        ZipContents(board.drives.Root('D') / "KX-BBS.ZIP"),
        (std::map<std::string, std::string>{
            {"KX/DISPLAY/WELCOME.BBS", board.drives.ReadFile('C', "KX/DISPLAY/WELCOME.BBS")}}));
  }
  Platform pf{board.devices, Dos(board.drives.Roots(), 'C'), TextScreen{}, {}, KX_BIN_DIR};
  Session s{.pf = pf};
  s.settings.workDir = "C:\\KX\\WORK\\";
  s.settings.displayDir = "C:\\KX\\DISPLAY\\";
  EXPECT_FALSE(FindDriveOverlap(s.pf.dos, s.workDrive, s.settings, "D").has_value());
  EXPECT_FALSE(FindDriveOverlap(s.pf.dos, s.workDrive, s.settings, "Q")
                   .has_value());  // unmapped: fails at its first access
  // With the caller logs bypassed, no group takes an archive from WORK.
  board.drives.MapTo('E', board.drives.Root('C') / "KX/WORK");
  Platform pfE{board.devices, Dos(board.drives.Roots(), 'C'), TextScreen{}, {}, KX_BIN_DIR};
  Session withE{.pf = pfE};
  withE.settings = s.settings;
  EXPECT_TRUE(FindDriveOverlap(withE.pf.dos, withE.workDrive, withE.settings, "E").has_value());
  withE.settings.backupCallerLogs = "N";
  EXPECT_FALSE(FindDriveOverlap(withE.pf.dos, withE.workDrive, withE.settings, "E").has_value());
}

// Links of another user, links that lead nowhere or in a loop, and folders
// reached through them are named in the log in both procedures: by the
// group search where it finds nothing else, by the archiver otherwise. The
// rest of each group is still archived, and the completion says WITH ERRORS.
TEST(GroupSearch, LinksNotFollowedAndFoldersNotSearchedAreNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
  Board board;
  board.WriteBoardFiles();
  const fs::path c = board.drives.Root('C');
  fs::create_symlink("nowhere.ptr", c / "KX/WORK/GONE.PTR");
  fs::remove(c / "KX/WORK/CONF.PTR");  // the dangling link is all the group has
  fs::create_symlink("LOOP.MNU", c / "KX/LOOP.MNU");
  fs::rename(c / "KX/DISPLAY", c / "SCREENS");
  fs::create_directory_symlink(c / "SCREENS", c / "KX/DISPLAY");
  ASSERT_EQ(::lchown((c / "KX/DISPLAY").c_str(), 65534, 65534), 0);

  const std::string gone = "Group WORKPTR.ZIP: passed over C:\\KX\\WORK\\GONE.PTR (" +
                           (c / "KX/WORK/GONE.PTR").string() + "): dangling link";
  auto display = [&](const char* archive) {
    return std::string("Group ") + archive + " not searched: C:\\KX\\DISPLAY (" +
           (c / "KX/DISPLAY").string() + "): link owned by another user";
  };
  for (const char* procedure : {"F", "I"}) {
    SCOPED_TRACE(procedure);
    BoardConfig config;
    config.backupProcedure = procedure;
    board.WriteConfig(config);
    board.Run({"/B"});
    const std::vector<std::string> log = board.LogTexts();
    for (const std::string& entry :
         {gone, display("KX-CLR.ZIP"), display("KX-BBS.ZIP"), display("KX-RIP.ZIP")})
      EXPECT_EQ(CountWith(log, entry), 1u) << entry;
    // A group that has other files runs its archiver, which names the link.
    EXPECT_GE(CountWith(log, "LOOP.MNU"), 1u) << ::testing::PrintToString(log);
    EXPECT_EQ(CountWith(log, "not found at "), 0u);  // a group with problems is not absent
    EXPECT_NE(log.back().find("with errors"), std::string::npos) << log.back();
    EXPECT_TRUE(ZipContents(board.drives.Root('D') / "KX-MNU.ZIP").contains("KX/MAIN.MNU"));
  }
}

// A copy that fails keeps its work archive in \KXSAVE, and the log says
// where; the next night copies it once the drive takes it.
TEST(FullBackup, AWorkArchiveWhoseCopyFailedStaysInTheWorkFolder) {
  Board board;
  board.WriteBoardFiles();
  board.WriteConfig({});
  // A folder where the archive should go makes its copy fail.
  fs::create_directories(board.drives.Root('D') / "KX-BBS.ZIP");
  board.Run({"/B"});
  const std::vector<std::string> log = board.LogTexts();
  EXPECT_EQ(CountWith(log, "Command failed: COPY \\KXSAVE\\kx-bbs.ZIP D:\\ >NUL - "), 1u);
  EXPECT_EQ(CountWith(log, "was not copied; it stays in C:\\KXSAVE\\"), 1u);
  EXPECT_EQ(CountWith(log, "KX-BBS.ZIP was not copied; it stays in C:\\KXSAVE\\KX-BBS.ZIP"), 1u);
  EXPECT_EQ(log.back(), "Backup was completed with errors at 14:05:09 on 03-07-2024");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(board.drives.Root('C') / "KXSAVE"))
    if (e.path().extension() == ".ZIP") left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"KX-BBS.ZIP"});
  EXPECT_TRUE(fs::is_regular_file(board.drives.Root('D') / "MAINDAT.ZIP"));

  fs::remove(board.drives.Root('D') / "KX-BBS.ZIP");
  board.WriteConfig({});
  board.Run({"/B"});
  EXPECT_EQ(board.LogTexts().back(), "Backup was completed at 14:05:09 on 03-07-2024");
  EXPECT_EQ(ZipContents(board.drives.Root('D') / "KX-BBS.ZIP").size(), 1u);
  EXPECT_FALSE(AnyZipUnder(board.drives.Root('C') / "KXSAVE"));
}

// A stand-in for pkzip in a program folder of its own.
void WriteStandIn(Board& board, const std::string& script) {
  board.programDir = (board.drives.Base() / "stand-in").string();
  fs::create_directories(board.programDir);
  const fs::path program = fs::path(board.programDir) / "pkzip";
  std::ofstream(program) << "#!/bin/sh\n" << script;
  fs::permissions(program, fs::perms::owner_all);
}

// An INCREMENTAL night over a marker written by hand, with the stand-in.
std::vector<std::string> IncrementalNight(Board& board, const std::string& script) {
  board.WriteBoardFiles();
  BoardConfig config;
  config.backupProcedure = "I";
  config.writeResults = "N";
  board.WriteConfig(config);
  board.drives.WriteFile('D', "KXVAULT.REF", "marker");
  WriteStandIn(board, script);
  board.Run({"/B"});
  return board.LogTexts();
}

TEST(CommandReports, EveryProblemLineIsLoggedUpToACap) {
  Board board;
  // The archiver fails on MAINDAT.ZIP with 120 problems and a summary; one
  // of them names a file whose name holds a tab.
  const std::vector<std::string> log = IncrementalNight(
      board,
      "case \"$3\" in *MAINDAT.ZIP)\n"
      "  printf 'pkzip: C:\\\\KX\\\\A\\tB.DAT: Access denied\\n' >&2\n"
      "  i=2; while [ $i -le 120 ]; do\n"
      "    printf 'pkzip: C:\\\\KX\\\\F%d.DAT: Access denied\\n' \"$i\" >&2; i=$((i+1)); done\n"
      "  printf '%s\\n' 'pkzip: D:\\MAINDAT.ZIP: 120 files not stored' >&2; exit 1;;\n"
      "esac\nexit 0\n");
  const std::string failed =
      "Command failed: PKZIP -ex -f D:\\MAINDAT.ZIP -P C:\\KX\\*.dat >NUL - ";
  const auto first =
      std::find(log.begin(), log.end(), failed + "pkzip: C:\\KX\\A\\tB.DAT: Access denied");
  ASSERT_NE(first, log.end()) << ::testing::PrintToString(log);
  ASSERT_GE(log.end() - first, 51);
  EXPECT_EQ(first[1], "  pkzip: C:\\KX\\F2.DAT: Access denied");
  EXPECT_EQ(first[49], "  pkzip: C:\\KX\\F50.DAT: Access denied");
  EXPECT_EQ(first[50], "  ... and 71 more problem lines of this command");
  EXPECT_EQ(CountWith(log, "Command failed: "), 1u);
  EXPECT_TRUE(board.Showed(12, "Backup of KORVAX Data Completed WITH ERRORS using PKZIP"));
}

TEST(CommandReports, FreshenNotesBecomeWarningsThatLeaveTheCompletionAsItIs) {
  Board board;
  const std::vector<std::string> log = IncrementalNight(
      board,
      "case \"$3\" in\n"
      "  *CALLERS.ZIP) printf '%s\\n' 'pkzip: note: 3 files not in D:\\CALLERS.ZIP (freshen adds"
      " no files)' >&2;;\n"
      "  *KX-MNU.ZIP) printf '%s\\n' 'pkzip: note: 1 file not in D:\\KX-MNU.ZIP (freshen adds no"
      " files)' >&2;;\n"
      "esac\nexit 0\n");
  EXPECT_EQ(
      log,
      (std::vector<std::string>{
          "3 new files of CALLERS.ZIP are not in the backup; a FULL backup adds them " + kStamp,
          "1 new file of KX-MNU.ZIP is not in the backup; a FULL backup adds it " + kStamp}));
  EXPECT_TRUE(board.Showed(12, "Backup of KORVAX Data Completed using PKZIP"));
}

TEST(CommandReports, OnlyTheFreshenNoteFormIsAWarning) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pkzip: note: 12 files not in D:\\WORKDAT.ZIP (freshen adds no files)",
       "12 new files of WORKDAT.ZIP are not in the backup; a FULL backup adds them"},
      {"pkzip: note: 1 file not in A:\\KX-BAT.ZIP (freshen adds no files)",
       "1 new file of KX-BAT.ZIP is not in the backup; a FULL backup adds it"},
      {"pkzip: note: 1 files not in D:\\X.ZIP (freshen adds no files)", std::nullopt},
      {"pkzip: note: files not in D:\\X.ZIP (freshen adds no files)", std::nullopt},
      {"pkzip: note: 3 files not in D:\\X.ZIP", std::nullopt},
      {"pkunzip: note: 3 files not in D:\\X.ZIP (freshen adds no files)", std::nullopt},
  };
  for (const auto& [line, entry] : cases) EXPECT_EQ(FreshenNoteEntry(line), entry) << line;
  EXPECT_TRUE(IsNoteLine("pkunzip: note: C:\\KX\\USERS.DAT is open in process 7 (kx)"));
  EXPECT_FALSE(IsNoteLine("pkzip: C:\\KX\\NOTE.DAT: note: Access denied"));
}

// The notes the archivers write are the notes KXVAULT reads.
TEST(CommandReports, TheArchiversNotesReadBackAsWritten) {
  const struct {
    std::size_t count;
    std::string archive;
    std::string entry;
  } freshens[] = {
      {1, "D:\\KX-MNU.ZIP", "1 new file of KX-MNU.ZIP is not in the backup; a FULL backup adds it"},
      {12, "A:\\WORKDAT.ZIP",
       "12 new files of WORKDAT.ZIP are not in the backup; a FULL backup adds them"},
  };
  for (const auto& c : freshens) {
    const std::string line = FreshenNote(c.count, c.archive);
    EXPECT_TRUE(IsNoteLine(line)) << line;
    const auto parts = ParseFreshenNote(line);
    ASSERT_TRUE(parts.has_value()) << line;
    EXPECT_EQ(parts->count, std::to_string(c.count));
    EXPECT_EQ(parts->archive, c.archive);
    EXPECT_EQ(FreshenNoteEntry(line), c.entry);
    EXPECT_FALSE(IsHeldOpenNote(line));
  }
  const std::string held = HeldOpenNote("C:\\KX\\USERS.DAT", 1234, "kxboard\\x1b");
  EXPECT_EQ(held,
            "pkunzip: note: C:\\KX\\USERS.DAT is open in process 1234 (kxboard\\x1b); restart it "
            "to see the restored file");
  EXPECT_TRUE(IsHeldOpenNote(held));
  EXPECT_FALSE(FreshenNoteEntry(held).has_value());
}

// Makes `depth` nested folders of `name` below `base` through descriptors
// (the whole path is too long for one call) and returns the folder's path.
fs::path MakeDeepFolder(const fs::path& base, const std::string& name, int depth) {
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY);
  fs::path path = base;
  for (int i = 0; i < depth; ++i) {
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY);
    ::close(fd);
    fd = next;
    path /= name;
  }
  ::close(fd);
  return path;
}

void WriteDeepFile(const fs::path& folder, const std::string& name, const std::string& text) {
  const int fd = OpenHostPath(folder.string(), O_PATH | O_DIRECTORY);
  const int out = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  [[maybe_unused]] const auto written = ::write(out, text.data(), text.size());
  ::close(out);
  ::close(fd);
}

TEST(FullBackup, ABoardFolderLongerThanTheHostPathLimitIsBackedUp) {
  Board board;
  board.WriteBoardFiles();
  const std::string name(200, 'D');
  const fs::path deep = MakeDeepFolder(board.drives.Root('C') / "KX", name, 21);
  ASSERT_GE(deep.string().size(), 4200u);
  WriteDeepFile(deep, "DEEP.BBS", "deep screen\r\n");
  BoardConfig config;
  config.displayDir = "C:\\KX";
  std::string stored = "KX";
  for (int i = 0; i < 21; ++i) {
    config.displayDir += "\\" + name;
    stored += "/" + name;
  }
  config.displayDir += "\\";
  board.WriteConfig(config);
  board.Run({"/B"});
  const std::vector<std::string> log = board.LogTexts();
  EXPECT_EQ(log.back(), "Backup was completed at 14:05:09 on 03-07-2024")
      << ::testing::PrintToString(log);
  EXPECT_EQ(ZipContents(board.drives.Root('D') / "KX-BBS.ZIP"),
            (std::map<std::string, std::string>{{stored + "/DEEP.BBS", "deep screen\r\n"}}));
  RemoveDeep(AT_FDCWD, (board.drives.Root('C') / "KX" / name).string());
}

}  // namespace
}  // namespace kx::testing
