// FULL with the groups side by side: the archivers of later groups run
// while earlier ones work, within the bound, and each group is still shown,
// logged and copied at its turn; a run that ends early stops the archivers
// whose turn never came and leaves nothing half written.
#include "backup/full_groups.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backup/board_fixture.h"
#include "platform/os/command_batch.h"
#include "programs/outside_programs.h"

namespace kx::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of every note file whose name starts with `prefix` (one file
// per stand-in, so that no two write into one file at once).
std::vector<std::string> NoteLines(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.path().filename().string().starts_with(prefix)) continue;
    for (const std::string& line : Lines(e.path())) lines.push_back(line);
  }
  return lines;
}

// A stand-in pkzip in a program folder of its own, beside the real
// pkunzip (for the read-back); `body` runs with the FULL line's words as
// $1.. ($3 is the work archive). $REAL is the real pkzip, $HERE a folder
// for the stand-in's notes.
fs::path WriteStandIn(Board& board, const std::string& body) {
  const fs::path here = board.drives.Base() / "notes";
  fs::create_directories(here / "running");
  board.programDir = (board.drives.Base() / "stand-in").string();
  fs::create_directories(board.programDir);
  fs::create_symlink(std::string(KX_BIN_DIR) + "/pkunzip", fs::path(board.programDir) / "pkunzip");
  const fs::path program = fs::path(board.programDir) / "pkzip";
  std::ofstream(program) << "#!/bin/sh\nREAL='" << KX_BIN_DIR << "/pkzip'\nHERE='" << here.string()
                         << "'\n"
                         << body;
  fs::permissions(program, fs::perms::owner_all);
  return here;
}

// Each stand-in notes how many are at work with it, the memory they were
// given together and its own share; two groups fail, the earlier one
// (KX-BBS) long after the later one (MAINDAT), and the others make their
// archives after a pause, so that they overlap and end out of the table's
// order.
constexpr const char* kOverlapping =
    "echo \"$PKZIP_MEMORY\" > \"$HERE/$$.new\"; mv \"$HERE/$$.new\" \"$HERE/running/$$\"\n"
    "n=0; sum=0\nfor f in \"$HERE\"/running/*; do v=$(cat \"$f\" 2>/dev/null); n=$((n+1)); "
    "sum=$((sum+${v:-0})); done\n"
    "echo \"$n $sum\" > \"$HERE/counts.$$\"\n"
    "echo \"$PKZIP_WORKERS $PKZIP_MEMORY\" > \"$HERE/shares.$$\"\n"
    "case \"$3\" in\n"
    "*KX-BBS.ZIP) sleep 0.5\n"
    "  echo 'pkzip: C:\\KX\\DISPLAY\\WELCOME.BBS: read failed: I/O error; not stored' >&2\n"
    "  echo 'pkzip: \\KXSAVE\\KX-BBS.ZIP: 1 problem; first: WELCOME.BBS' >&2\n"
    "  rm \"$HERE/running/$$\"; exit 1;;\n"
    "*maindat.ZIP) echo 'pkzip: C:\\KX\\USERS.DAT: read failed: I/O error; not stored' >&2\n"
    "  rm \"$HERE/running/$$\"; exit 1;;\n"
    "esac\n"
    "sleep 0.1\n\"$REAL\" \"$@\"; rc=$?\nrm \"$HERE/running/$$\"\nexit $rc\n";

TEST(FullGroups, LaterGroupsRunAheadAndEachIsReportedAtItsTurn) {
  Board board;
  board.WriteBoardFiles();
  board.WriteConfig({});
  const fs::path notes = WriteStandIn(board, kOverlapping);
  // What the log holds when each group's archive name is shown.
  std::vector<std::pair<std::string, std::size_t>> turns;
  board.devices.onPresent = [&](const TextScreen& screen) {
    const std::string row = RowText(screen, 13);
    for (const std::string_view name : kArchiveSetNames) {
      if (row.find(name) == std::string::npos) continue;
      if (turns.empty() || turns.back().first != name)
        turns.emplace_back(name, board.LogTexts().size());
    }
  };
  board.Run({"/B"});

  const std::vector<std::string> log = board.LogTexts();
  const std::vector<std::string> expectedStart = {
      "Backup was started at " + kTimeOnDate,
      "Command failed: PKZIP -ex \\KXSAVE\\KX-BBS.ZIP -P C:\\KX\\DISPLAY\\*.BBS >NUL - pkzip: "
      "C:\\KX\\DISPLAY\\WELCOME.BBS: read failed: I/O error; not stored",
      "  pkzip: \\KXSAVE\\KX-BBS.ZIP: 1 problem; first: WELCOME.BBS",
      "Command failed: PKZIP -ex \\KXSAVE\\maindat.ZIP -P C:\\KX\\*.dat >NUL - pkzip: "
      "C:\\KX\\USERS.DAT: read failed: I/O error; not stored",
  };
  ASSERT_GE(log.size(), expectedStart.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), expectedStart);
  EXPECT_EQ(log.back(), "Backup was completed with errors at " + kTimeOnDate);

  // The compress phase shows the groups in the table's order, and when each
  // is shown, only the failures of the groups before it are in the log.
  std::vector<std::pair<std::string, std::size_t>> compressTurns;
  for (const auto& t : turns) {
    if (compressTurns.size() == 16) break;
    compressTurns.push_back(t);
    if (t.first == "KXWRKBAT.ZIP") break;
  }
  const std::vector<std::pair<std::string, std::size_t>> expectedTurns = {
      {"AUTOEXEC.ZIP", 1}, {"CONFIG.ZIP", 1},  {"KX-CLR.ZIP", 1},  {"KX-BBS.ZIP", 1},
      {"KX-QUE.ZIP", 3},   {"KX-REP.ZIP", 3},  {"KX-RIP.ZIP", 3},  {"MAINSYS.ZIP", 3},
      {"MAINDAT.ZIP", 3},  {"WORKDAT.ZIP", 4}, {"WORKPTR.ZIP", 4}, {"CALLERS.ZIP", 4},
      {"KXHEYSYS.ZIP", 4}, {"KX-MNU.ZIP", 4},  {"KX-BAT.ZIP", 4},  {"KXWRKBAT.ZIP", 4}};
  EXPECT_EQ(compressTurns, expectedTurns);

  // Several worked at once, never more than the bounds allow, each with its
  // share.
  const std::vector<std::string> counts = NoteLines(notes, "counts.");
  ASSERT_EQ(counts.size(), 16u);
  unsigned most = 0, memory = 0;
  for (const std::string& c : counts) {
    unsigned n = 0, sum = 0;
    std::istringstream(c) >> n >> sum;
    most = std::max(most, n);
    memory = std::max(memory, sum);
  }
  EXPECT_GE(most, 2u);
  EXPECT_LE(most, kGroupsAtOnce);
  EXPECT_LE(memory, kGroupsMemoryMiB);
  for (const std::string& line : NoteLines(notes, "shares.")) {
    unsigned workers = 0, mib = 0;
    std::istringstream(line) >> workers >> mib;
    EXPECT_GE(mib, kLeastGroupMemoryMiB) << line;
    EXPECT_LE(mib, kMostGroupMemoryMiB) << line;
    EXPECT_GE(workers, std::min(2u, UsableProcessors())) << line;
    EXPECT_LE(workers, UsableProcessors()) << line;
  }

  // The archives of the groups that worked are on the backup drive, whole;
  // the two that failed made none.
  EXPECT_EQ(ZipContents(board.drives.Root('D') / "KX-CLR.ZIP").size(), 2u);
  EXPECT_EQ(ZipContents(board.drives.Root('D') / "KXWRKBAT.ZIP").size(), 1u);
  EXPECT_FALSE(fs::exists(board.drives.Root('D') / "KX-BBS.ZIP"));
  EXPECT_FALSE(fs::exists(board.drives.Root('D') / "maindat.ZIP"));
  EXPECT_FALSE(fs::exists(board.drives.Root('D') / "MAINDAT.ZIP"));
}

// The share follows the group's size: small groups get the least memory,
// large ones more, within the bounds; the workers follow the memory or the
// archivers at work, whichever gives more, from two to the processors.
TEST(FullGroups, AnArchiversShareFollowsItsGroupsSize) {
  struct List {
    std::uint64_t files;
    unsigned mib;
  };
  for (const List& c : {List{0, 0}, List{1, 1}, List{512, 1}, List{513, 2}, List{100000, 196}})
    EXPECT_EQ(FileListMiB(c.files), c.mib) << c.files;
  struct Case {
    std::uint64_t bytes;
    unsigned memory;
  };
  for (const Case& c : {Case{0, 16}, Case{1000, 16}, Case{(1u << 20) - 1, 17}, Case{10u << 20, 36},
                        Case{56u << 20, 128}, Case{1ull << 40, 128}})
    EXPECT_EQ(GroupMemoryMiB(c.bytes), c.memory) << c.bytes;
  struct Share {
    unsigned processors, memory;
    std::size_t others;
    const char* workers;
  };
  for (const Share& c : {Share{15, 16, 0, "PKZIP_WORKERS=15"}, Share{15, 16, 3, "PKZIP_WORKERS=8"},
                         Share{15, 16, 5, "PKZIP_WORKERS=5"}, Share{15, 48, 5, "PKZIP_WORKERS=8"},
                         Share{15, 96, 5, "PKZIP_WORKERS=15"}, Share{2, 16, 5, "PKZIP_WORKERS=2"},
                         Share{1, 128, 0, "PKZIP_WORKERS=1"}, Share{0, 16, 0, "PKZIP_WORKERS=1"}}) {
    EXPECT_EQ(ArchiverShare(c.processors, c.memory, c.others),
              (std::vector<std::string>{c.workers, "PKZIP_MEMORY=" + std::to_string(c.memory)}))
        << c.processors << " processors, " << c.memory << " MiB, " << c.others << " others";
  }
}

// The share a FULL gives each archiver follows its group's files: tiny
// groups the least, a 10 MiB log about twice its size, a folder of
// thousands of files the most. Two groups of thousands of files, whose
// shares and file lists do not fit the bound together, never work at once,
// while the small groups still run beside them.
TEST(FullGroups, EachArchiverIsGivenTheShareOfItsGroup) {
  Board board;
  board.WriteBoardFiles();
  board.WriteConfig({});
  fs::resize_file(board.drives.Root('C') / "KX/WORK/CALLERS.LOG", 10u << 20);
  for (int i = 0; i < 2100; ++i) {
    board.drives.WriteFile('C', "KX/DISPLAY/F" + std::to_string(i) + ".RIP", "screen");
    board.drives.WriteFile('C', "KX/DISPLAY/F" + std::to_string(i) + ".CLR", "screen");
  }
  const fs::path notes =
      WriteStandIn(board,
                   "printf '%s %s\\n' \"$3\" \"$PKZIP_MEMORY\" > \"$HERE/shares.$$\"\n"
                   "touch \"$HERE/running/$$\"\n"
                   "ls \"$HERE/running\" | wc -l > \"$HERE/counts.$$\"\n"
                   "case \"$3\" in *KX-CLR.ZIP|*KX-RIP.ZIP)\n"
                   "  mkdir \"$HERE/large\" 2>/dev/null || echo \"$3\" > \"$HERE/together.$$\"\n"
                   "  sleep 0.3; rmdir \"$HERE/large\" 2>/dev/null;;\n"
                   "*) sleep 0.1;;\nesac\nrm \"$HERE/running/$$\"\n");
  board.Run({"/B"});
  std::map<std::string, std::string> shares;
  for (const std::string& line : NoteLines(notes, "shares.")) {
    const std::size_t cut = line.rfind(' ');
    shares[line.substr(0, cut)] = line.substr(cut + 1);
  }
  ASSERT_EQ(shares.size(), 16u) << ::testing::PrintToString(shares);
  for (const auto& [archive, mib] : shares) {
    const bool large = archive == "\\KXSAVE\\KX-CLR.ZIP" || archive == "\\KXSAVE\\KX-RIP.ZIP";
    const std::string expected = archive == "\\KXSAVE\\callers.ZIP" ? "36" : large ? "128" : "16";
    EXPECT_EQ(mib, expected) << archive;
  }
  EXPECT_EQ(NoteLines(notes, "together."), std::vector<std::string>{});
  std::size_t most = 0;
  for (const std::string& count : NoteLines(notes, "counts."))
    most = std::max<std::size_t>(most, std::stoul(count));
  EXPECT_GE(most, 2u);
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<std::string> TemporariesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".kxtmp.") != std::string::npos)
      names.push_back(e.path().filename().string());
  return names;
}

// The run ends in the error trap at the turn of KX-BBS.ZIP, while the
// archivers of the groups after it are at work, each writing its archive's
// temporary as pkzip does (locked while it writes). They are stopped, their
// temporaries removed, and no archive of theirs is made.
TEST(FullGroups, ARunEndedEarlyStopsTheArchiversWhoseTurnNeverCame) {
  Board board;
  board.WriteBoardFiles();
  board.WriteConfig({});
  const fs::path notes = WriteStandIn(
      board,
      "case \"$3\" in\n"
      "*AUTOEXEC.ZIP|*CONFIG.ZIP|*KX-CLR.ZIP) exec \"$REAL\" \"$@\";;\n"
      "esac\n"
      "name=$(basename \"$(echo \"$3\" | tr '\\\\' /)\")\n"
      "exec 9>\".$name.kxtmp.0\"\nflock 9\necho $$ > \"$HERE/pid.$$\"\nexec sleep 30\n");
  const fs::path work = board.drives.Root('C') / "KXSAVE";
  bool ended = false;
  board.devices.onPresent = [&](const TextScreen& screen) {
    if (ended || RowText(screen, 13).find("KX-BBS.ZIP") == std::string::npos) return;
    ended = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (NoteLines(notes, "pid.").size() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(TemporariesIn(work).size(), 2u);
    throw RunError(DosError::DeviceIoError, "the test ends the run here");
  };
  const auto started = std::chrono::steady_clock::now();
  board.Run({"/B"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
      << "the run did not wait for the stopped archivers' work";
  ASSERT_TRUE(ended);

  const std::vector<std::string> pids = NoteLines(notes, "pid.");
  ASSERT_GE(pids.size(), 2u);
  for (const std::string& pid : pids) EXPECT_TRUE(Gone(std::stoi(pid))) << pid;
  EXPECT_EQ(TemporariesIn(work), std::vector<std::string>{});
  for (const char* archive : {"KX-BBS.ZIP", "KX-QUE.ZIP", "KX-REP.ZIP", "KX-RIP.ZIP"})
    EXPECT_FALSE(fs::exists(work / archive)) << archive;
  EXPECT_TRUE(fs::exists(work / "KX-CLR.ZIP")) << "the groups before it were made";
  EXPECT_EQ(board.RootFiles('D'), std::set<std::string>{"KXVAULT.REF"}) << "nothing copied";
}

}  // namespace
}  // namespace kx::testing
