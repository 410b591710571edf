// The run lock: another process's lock turns a run away until that process
// dies, a child program holds it while it lives, and a lock file that
// cannot be made is reported, not waited on.
#include "platform/os/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/fake_devices.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using kx::testing::TempDrives;

TEST(RunLock, AnotherProcessHoldsItUntilItIsKilled) {
  TempDrives drives;
  const std::string path = (drives.Map('C') / "KXVAULT.LCK").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    RunLock lock = RunLock::Take(path);
    const char state = lock.State() == LockState::Held ? 'h' : 'x';
    (void)!::write(ready[1], &state, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(state, 'h');

  EXPECT_EQ(RunLock::Take(path).State(), LockState::Busy);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  RunLock after = RunLock::Take(path);
  EXPECT_EQ(after.State(), LockState::Held) << "the kernel dropped the killed run's lock";
  EXPECT_TRUE(fs::exists(path));
}

// A program the run starts holds the lock too: after the run is gone (here
// its descriptor closed, as a kill -9 closes it), the orphaned child still
// turns the next run away until it ends.
TEST(RunLock, AChildProgramHoldsItWhileItLives) {
  TempDrives drives;
  const std::string path = (drives.Map('C') / "KXVAULT.LCK").string();
  RunLock lock = RunLock::Take(path);
  ASSERT_EQ(lock.State(), LockState::Held);
  // A second open, even in this process, is another holder.
  EXPECT_EQ(RunLock::Take(path).State(), LockState::Busy);

  pid_t child = -1;
  char program[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
  lock.Release();
  EXPECT_EQ(RunLock::Take(path).State(), LockState::Busy) << "the child holds the lock";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(RunLock::Take(path).State(), LockState::Held) << "the child's end drops it";
}

TEST(RunLock, AFileThatCannotBeMadeIsUnavailable) {
  TempDrives drives;
  const fs::path root = drives.Map('C');
  fs::create_symlink(root / "elsewhere", root / "KXVAULT.LCK");
  struct Case {
    fs::path path;
    const char* why;
  };
  for (const Case& c : {Case{root / "MISSING" / "KXVAULT.LCK", "missing folder"},
                        Case{root / "KXVAULT.LCK", "a link in its place"}}) {
    const RunLock lock = RunLock::Take(c.path.string());
    EXPECT_EQ(lock.State(), LockState::Unavailable) << c.why;
    EXPECT_FALSE(lock.Failure().empty()) << c.why;
  }
  EXPECT_FALSE(fs::exists(root / "elsewhere")) << "the link was not followed";
}

}  // namespace
}  // namespace kx
