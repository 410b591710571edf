// Outside programs started ahead and finished in turn: the results are
// those of RunCommandLine, nothing waits on a full pipe, the children are
// told to the hook, and a batch left early stops what still runs.
#include "platform/os/command_batch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/terminal/platform.h"
#include "support/fake_devices.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using kx::testing::FakeDevices;
using kx::testing::TempDrives;

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Batch : public ::testing::Test {
 protected:
  Batch() : pf{devices, MakeDos(), TextScreen(), {}, (drives.Base() / "bin").string()} {}

  Dos MakeDos() {
    drives.Map('C');
    fs::create_directories(drives.Root('C') / "KXSAVE");
    Dos dos(drives.Roots(), 'C');
    dos.ChangeDir("\\KXSAVE");
    return dos;
  }

  void WriteProgram(const std::string& name, const std::string& body) {
    drives.WriteProgram(name, body);
  }

  // The platform's hooks, with the batch's children noted.
  CommandPlatform Hooked() {
    CommandPlatform c = CommandPlatformOf(pf);
    c.batchChild = [this](int pid, bool running) {
      events.push_back((running ? "start:" : "exit:") + std::to_string(pid));
      if (running)
        live.insert(pid);
      else
        live.erase(pid);
    };
    return c;
  }

  FakeDevices devices;
  TempDrives drives;
  Platform pf;
  std::vector<std::string> events;
  std::set<int> live;
};

// Each line's result taken from the batch is the one RunCommandLine gives
// it, in status, reason and error lines, whatever order they end in.
TEST_F(Batch, EachResultIsTheOneARunAtItsTurnGives) {
  WriteProgram("fails", "sleep 0.2\necho 'first problem' >&2\necho 'second' >&2\nexit 3\n");
  WriteProgram("quiet", "exit 0\n");
  WriteProgram("killed", "kill -TERM $$\n");
  WriteProgram("noisy", "printf 'a\\tb\\r\\n\\033[31mred\\n' >&2\n");
  const std::vector<std::string> lines = {"FAILS -x >NUL", "QUIET >NUL", "KILLED >NUL",
                                          "noisy.exe >NUL"};
  CommandBatch batch(Hooked());
  std::vector<std::size_t> tickets;
  for (const std::string& line : lines) {
    const auto ticket = batch.Start(line, {});
    ASSERT_TRUE(ticket) << line;
    tickets.push_back(*ticket);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const CommandResult ahead = batch.Finish(tickets[i]);
    const CommandResult now = RunCommandLine(pf, lines[i]);
    EXPECT_EQ(ahead.status, now.status) << lines[i];
    EXPECT_EQ(ahead.reason, now.reason) << lines[i];
    EXPECT_EQ(ahead.errorLines, now.errorLines) << lines[i];
  }
  EXPECT_EQ(batch.Running(), 0u);
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(events.size(), 2 * lines.size());
  EXPECT_EQ(devices.presented.size(), 2 * lines.size())
      << "shown before each, as a run at its turn";
}

// Only a line that runs the same now as at its turn starts ahead.
TEST_F(Batch, LinesThatWouldDifferAtTheirTurnAreNotStarted) {
  WriteProgram("tool", "echo shown\n");
  drives.WriteFile('C', "KXSAVE/A.ZIP", "archive");
  CommandBatch batch(Hooked());
  for (const char* line : {"TOOL", "TOOL >OUT.TXT", "TOOL >>OUT.TXT", "COPY A.ZIP B.ZIP >NUL",
                           "RENAME A.ZIP B.ZIP >NUL", "NOSUCHPROGRAM >NUL", ">NUL"}) {
    EXPECT_FALSE(batch.Start(line, {})) << line;
  }
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(drives.Root('C') / "KXSAVE" / "OUT.TXT"));
  EXPECT_FALSE(fs::exists(drives.Root('C') / "KXSAVE" / "B.ZIP"));
  EXPECT_TRUE(devices.presented.empty()) << "nothing shown for a line not started";
}

// While the batch waits for the first child, a later one writes far more
// to standard error than a pipe holds: it is read meanwhile, so it ends,
// and the first (which waits for that) ends too. The caller is told when
// the later one has ended, and the entries reach the children.
TEST_F(Batch, OthersAreReadWhileOneIsWaitedFor) {
  const std::string done = (drives.Base() / "flood.done").string();
  WriteProgram("waiter", "i=0; while [ ! -e '" + done +
                             "' ] && [ $i -lt 200 ]; do sleep 0.05; "
                             "i=$((i+1)); done\n[ -e '" +
                             done + "' ] || exit 9\necho \"share:$PKZIP_SHARE_TEST\" >&2\n");
  WriteProgram("flood",
               "i=0; while [ $i -lt 20000 ]; do echo \"problem line $i\"; i=$((i+1)); done >&2\n"
               "touch '" +
                   done + "'\n");
  CommandBatch batch(Hooked());
  const auto first = batch.Start("WAITER >NUL", {"PKZIP_SHARE_TEST=4,48"});
  const auto second = batch.Start("FLOOD >NUL", {});
  ASSERT_TRUE(first && second);
  int told = 0;
  const CommandResult waited = batch.Finish(*first, [&] { ++told; });
  EXPECT_EQ(waited.status, 0);
  EXPECT_EQ(waited.errorLines, std::vector<std::string>{"share:4,48"});
  EXPECT_GE(told, 1) << "the flood's end was told";
  const CommandResult flooded = batch.Finish(*second);
  EXPECT_EQ(flooded.status, 0);
  ASSERT_FALSE(flooded.errorLines.empty());
  EXPECT_EQ(flooded.errorLines.front(), "problem line 0");
  EXPECT_EQ(flooded.errorLines.size() + flooded.moreErrorLines, 20000u);
}

// Running counts the children still at work: one that has exited waits
// for its Finish but no longer counts.
TEST_F(Batch, RunningCountsTheChildrenAtWork) {
  WriteProgram("quick", "exit 0\n");
  WriteProgram("slow", "exec sleep 30\n");
  CommandBatch batch(Hooked());
  const auto quick = batch.Start("QUICK >NUL", {});
  const auto slow = batch.Start("SLOW >NUL", {});
  ASSERT_TRUE(quick && slow);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (batch.Running() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(batch.Running(), 1u);
  EXPECT_EQ(live.size(), 2u) << "an exited child stays noted until it is reaped";
  EXPECT_EQ(batch.Finish(*quick).status, 0);
  EXPECT_EQ(batch.Stop(), 1u);
}

// A batch left before every turn came (an error, the end of the run) ends
// the children still running, those that ignore SIGTERM too, reaps them and
// takes each back from the hook.
TEST_F(Batch, ChildrenWhoseTurnNeverCameAreStopped) {
  const std::string pids = (drives.Base() / "pids").string();
  WriteProgram("sleeper", "echo $$ >> '" + pids + "'\nexec sleep 30\n");
  WriteProgram("stubborn",
               "trap '' TERM\necho $$ >> '" + pids + "'\nwhile :; do sleep 0.1; done\n");
  std::vector<int> started;
  {
    CommandBatch batch(Hooked());
    for (const char* line : {"SLEEPER >NUL", "SLEEPER >NUL", "STUBBORN >NUL"})
      ASSERT_TRUE(batch.Start(line, {}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(pids);
      std::string line;
      std::size_t n = 0;
      while (std::getline(in, line)) ++n;
      if (n == 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    started.assign(live.begin(), live.end());
    ASSERT_EQ(started.size(), 3u);
  }  // the batch ends here, its children still at work
  for (const int pid : started) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_TRUE(live.empty());
}

}  // namespace
}  // namespace kx
