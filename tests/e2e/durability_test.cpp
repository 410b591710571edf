// What the built kxvault puts on the disk, seen through strace: a run
// killed at each system call of a write (strace's fault injection sends
// SIGKILL as the call is entered) and the fsyncs a run makes before it
// claims anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/run_program.h"

namespace fs = std::filesystem;
using kx::e2e::ProgramRun;
using kx::e2e::ProgramSpec;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";

constexpr const char* kOldSettings =
    "D\r\nY\r\nF\r\nMM-DD-YY\r\nN\r\nY\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\nC:\\KX\\DISPLAY\\\r\n"
    "r1\r\nr2\r\nr3\r\n \r\n-----\r\nBackup was completed at 02:00:00 on 01-01-2027\r\n";

struct Board : kx::e2e::TempDrives {
  Board() : TempDrives("kxdurable") {
    Write("AUTOEXEC.BAT", "@ECHO OFF\r\n");
    Write("KX/USERS.DAT", std::string(3000, 'u'));
    Write("KX/main.mnu", "Main menu\r\n");
    // The work and display folders exist, empty: a missing one fails a backup.
    fs::create_directories(c / "KX" / "WORK");
    fs::create_directories(c / "KX" / "DISPLAY");
    Write("KXSAVE/KXVAULT.CFG", kOldSettings);
  }
  fs::path Config() const { return c / "KXSAVE" / "KXVAULT.CFG"; }
  fs::path Trace() const { return base / "trace.txt"; }
  // The program run under strace with `options`.
  static ProgramSpec Traced(ProgramSpec spec, std::vector<std::string> options) {
    options.push_back("--");
    options.push_back(spec.program);
    options.insert(options.end(), spec.args.begin(), spec.args.end());
    spec.args = std::move(options);
    spec.program = kStrace;
    // LeakSanitizer cannot work in a traced process (sanitizer builds).
    spec.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return spec;
  }
};

// One system call of a trace: its name and which call of that name it is
// in the run (1 for the first), as strace's injection counts them.
struct Call {
  std::string name;
  int ordinal = 0;
  std::string line;
};

// The calls of a trace written with -f, in order ("resumed" halves of calls
// split between threads are not calls of their own).
std::vector<Call> ReadTrace(const fs::path& path) {
  std::vector<Call> calls;
  std::map<std::string, int> seen;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    const auto start = line.find_first_not_of(' ', space);
    const auto paren = line.find('(', start);
    // Signals (---), exits (+++) and the second halves of split calls.
    if (start == std::string::npos || paren == std::string::npos || line[start] == '-' ||
        line[start] == '+' || line[start] == '<')
      continue;
    Call call{line.substr(start, paren - start), 0, line};
    call.ordinal = ++seen[call.name];
    calls.push_back(std::move(call));
  }
  return calls;
}

// Index of the first call at or after `from` whose line holds all of `parts`.
std::size_t Find(const std::vector<Call>& calls, std::vector<std::string> parts,
                 std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    bool all = true;
    for (const std::string& p : parts) all = all && calls[i].line.find(p) != std::string::npos;
    if (all) return i;
  }
  return calls.size();
}

}  // namespace

// The dialogue's settings replace the file through a temporary: a run
// killed at any system call from the temporary's creation to after the
// rename leaves the old file or the new one whole, never a short or empty
// one; the next /C clears what a killed one left.
TEST(Durability, ConfigurationKilledAtEveryStepLeavesTheOldOrTheNewSettings) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "needs strace";
  Board b;
  // Change the settings: drive D, results Y, FULL, day first, no audio,
  // caller logs, three default folders, summary accepted, a key at the end.
  const std::string keys = "ydyfanY\r\r\ryx";
  const std::string calls = "trace=openat,write,fsync,close,fchmod,renameat,renameat2,rename";
  const ProgramRun traced = kx::e2e::RunWithPipes(
      Board::Traced(b.Kxvault({"/C"}, keys), {"-f", "-o", b.Trace().string(), "-e", calls}));
  ASSERT_EQ(traced.status, 0) << traced.err;
  const std::string fresh = kx::e2e::ReadText(b.Config());
  ASSERT_NE(fresh, kOldSettings);
  ASSERT_EQ(fresh.find("Backup was completed"), std::string::npos) << "the log goes";

  const std::vector<Call> trace = ReadTrace(b.Trace());
  const std::size_t first = Find(trace, {"openat(", "KXVAULT.CFG.kxtmp.", "O_CREAT"});
  const std::size_t rename = Find(trace, {"rename", "KXVAULT.CFG\""}, first);
  ASSERT_LT(rename, trace.size()) << "no rename of the settings in the trace";
  int oldSeen = 0, newSeen = 0;
  for (std::size_t i = first; i < std::min(rename + 3, trace.size()); ++i) {
    const Call& kill = trace[i];
    b.Write("KXSAVE/KXVAULT.CFG", kOldSettings);
    const std::string inject =
        "inject=" + kill.name + ":signal=SIGKILL:when=" + std::to_string(kill.ordinal);
    const ProgramRun run = kx::e2e::RunWithPipes(
        Board::Traced(b.Kxvault({"/C"}, keys),
                      {"-f", "-o", "/dev/null", "-e", "trace=" + kill.name, "-e", inject}));
    EXPECT_EQ(run.status, 128 + 9) << kill.line;
    const std::string now = kx::e2e::ReadText(b.Config());
    EXPECT_TRUE(now == kOldSettings || now == fresh) << "killed at " << kill.line << ":\n" << now;
    (now == fresh ? newSeen : oldSeen) += 1;
  }
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);

  ASSERT_EQ(kx::e2e::RunWithPipes(b.Kxvault({"/C"}, keys)).status, 0);
  EXPECT_EQ(kx::e2e::ReadText(b.Config()), fresh);
  for (const auto& e : fs::directory_iterator(b.c / "KXSAVE"))
    EXPECT_EQ(e.path().filename().string().find(".kxtmp."), std::string::npos) << e.path();
}

// A FULL backup claims nothing before it is on the disk: the marker is
// fsynced, the backup drive's folder is fsynced after the last copy and
// before the first work archive is deleted and the completion is logged,
// and every log entry is fsynced.
TEST(Durability, FullBackupSyncsTheMarkerTheBackupDriveAndEveryLogEntry) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "needs strace";
  Board b;
  const ProgramRun run = kx::e2e::RunWithPipes(Board::Traced(
      b.Kxvault({"/B"}, "xxxx"),
      {"-f", "-y", "-s", "200", "-o", b.Trace().string(), "-e",
       "trace=openat,write,fsync,fdatasync,renameat,renameat2,rename,unlink,unlinkat"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Call> trace = ReadTrace(b.Trace());
  const std::string d = b.d.string(), c = b.c.string();

  EXPECT_LT(Find(trace, {"fsync(", d + "/KXVAULT.REF>"}), trace.size()) << "marker not fsynced";

  std::size_t lastCopy = trace.size();
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::string& line = trace[i].line;
    if (trace[i].name.rfind("rename", 0) == 0 && line.find(d + "/.kxcopy.") != std::string::npos)
      lastCopy = i;
  }
  ASSERT_LT(lastCopy, trace.size()) << "no copy onto the backup drive";
  const std::size_t folderSync = Find(trace, {"fsync(", "<" + d + ">)"}, lastCopy);
  const std::size_t firstDelete = Find(trace, {"unlink", c + "/KXSAVE/", ".ZIP"});
  const std::size_t completed = Find(trace, {"write(", "Backup was completed at "});
  EXPECT_LT(folderSync, firstDelete) << "the backup drive's folder is not synced before deleting";
  EXPECT_LT(folderSync, completed) << "the backup drive's folder is not synced before the log";

  // Each entry is written in one write and fsynced before the file closes.
  int entries = 0, synced = 0;
  for (const Call& call : trace) {
    if (call.line.find("KXVAULT.CFG>") == std::string::npos) continue;
    entries += call.name == "write" ? 1 : 0;
    synced += call.name == "fsync" ? 1 : 0;
  }
  EXPECT_EQ(entries, 4) << "begun, read back, sizes and completed";
  EXPECT_GE(synced, entries);
}
