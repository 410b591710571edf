// The built kxvault on a pseudo-terminal, stopped, continued and ended by
// signals; and two runs on one work drive at once. The program runs in a
// process group of its own in the foreground of the terminal, under a tiny
// parent standing in for the shell, so that a stop really stops it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/run_program.h"

namespace fs = std::filesystem;
using kx::e2e::ProgramRun;
using kx::e2e::ProgramSpec;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWithin = std::chrono::seconds(20);

int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

[[noreturn]] void Exec(const ProgramSpec& spec) {
  if (chdir(spec.cwd.c_str()) != 0) _exit(126);
  std::vector<std::string> args = {spec.program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm"};
  for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  for (auto& e : env) ev.push_back(e.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  execve(spec.program.c_str(), av.data(), ev.data());
  _exit(127);
}

// kxvault on a pty of 80x25, in the foreground process group.
class PtyRun {
 public:
  explicit PtyRun(const ProgramSpec& spec) {
    int pidPipe[2];
    if (pipe(pidPipe) != 0) throw std::runtime_error("pipe");
    winsize ws{.ws_row = 25, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    shell_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (shell_ < 0) throw std::runtime_error("forkpty");
    if (shell_ == 0) RunShell(spec, pidPipe[1]);
    close(pidPipe[1]);
    if (read(pidPipe[0], &program_, sizeof program_) != sizeof program_) program_ = -1;
    close(pidPipe[0]);
  }
  ~PtyRun() {
    if (!reaped_) {
      kill(program_, SIGKILL);
      Wait();
    }
    close(master_);
  }
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Reads until the output after `from` holds text.
  bool WaitFor(const std::string& text, std::size_t from = 0) {
    const auto deadline = Clock::now() + kWithin;
    while (out.find(text, from) == std::string::npos) {
      if (Clock::now() > deadline || !Drain(50)) return false;
    }
    return true;
  }
  void Send(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
  void Signal(int sig) const { kill(program_, sig); }
  termios Modes() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }
  // Waits until the program's terminal modes satisfy test.
  template <typename Test>
  bool WaitModes(Test test) {
    const auto deadline = Clock::now() + kWithin;
    while (!test(Modes())) {
      if (Clock::now() > deadline) return false;
      Drain(20);
    }
    return true;
  }
  // Whether the program is stopped, as /proc tells.
  bool WaitStopped() {
    const auto deadline = Clock::now() + kWithin;
    while (Clock::now() < deadline) {
      std::ifstream stat("/proc/" + std::to_string(program_) + "/stat");
      std::string pid, name, state;
      stat >> pid >> name >> state;
      if (state == "T") return true;
      Drain(20);
    }
    return false;
  }
  int Wait() {
    const auto deadline = Clock::now() + kWithin;
    int raw = 0;
    while (waitpid(shell_, &raw, WNOHANG) != shell_) {
      if (Clock::now() > deadline) {
        kill(program_, SIGKILL);
        waitpid(shell_, &raw, 0);
        break;
      }
      Drain(20);
    }
    reaped_ = true;
    rawStatus = raw;
    while (Drain(20)) {
    }
    return StatusOf(raw);
  }

  std::string out;
  int rawStatus = 0;  // as waitpid gave it, after Wait

 private:
  // The child of forkpty: a shell that starts the program in a group of its
  // own, gives it the terminal and ends as the program ended: by the same
  // exit status or the same signal. Neither leaves a core file.
  [[noreturn]] static void RunShell(const ProgramSpec& spec, int pidOut) {
    const rlimit noCore{.rlim_cur = 0, .rlim_max = 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(STDIN_FILENO, getpid());
      signal(SIGTTOU, SIG_DFL);
      Exec(spec);
    }
    setpgid(child, child);
    (void)!write(pidOut, &child, sizeof child);
    int raw = 0;
    while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(raw)) {
      signal(WTERMSIG(raw), SIG_DFL);
      raise(WTERMSIG(raw));
    }
    _exit(StatusOf(raw) & 0xff);
  }

  bool Drain(int ms) {
    pollfd fd = {master_, POLLIN, 0};
    if (poll(&fd, 1, ms) <= 0) return true;
    char buf[65536];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t shell_ = -1;
  pid_t program_ = -1;
  bool reaped_ = false;
};

bool Cooked(const termios& t) { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO); }
bool Raw(const termios& t) { return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO); }

// Whether text ends with shape, where each '#' of shape stands for one digit.
bool EndsWithShape(const std::string& text, const std::string& shape) {
  if (text.size() < shape.size()) return false;
  const std::size_t at = text.size() - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char t = text[at + i];
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(t)) : t != shape[i])
      return false;
  }
  return true;
}

struct Board : kx::e2e::TempDrives {
  Board() : TempDrives("kxsig") {
    Write("KXSAVE/KXVAULT.CFG",
          "D\r\nY\r\nF\r\nMM-DD-YY\r\nN\r\nY\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\nC:\\KX\\DISPLAY\\\r\n"
          "r1\r\nr2\r\nr3\r\n");
  }
  ProgramSpec Spec(std::vector<std::string> args, std::string input = {}) const {
    ProgramSpec spec = Kxvault(std::move(args), std::move(input));
    spec.env["KXVAULT_SCREEN_DUMP"] = (base / "dump.txt").string();
    return spec;
  }
  std::string Log() const { return kx::e2e::ReadText(c / "KXSAVE" / "KXVAULT.CFG"); }
};

// The review of the settings (kxvault /C) waits for a key with the lock
// held: a writing run that stands still as long as a test needs.
constexpr const char* kReviewShown = "KX\\WORK\\";

TEST(Signals, EndingSignalRestoresTheTerminalAndLogsWhichSignalEndedTheRun) {
  struct Case {
    int sig;
    const char* name;
  };
  for (const Case& c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"},
                        Case{SIGQUIT, "SIGQUIT"}}) {
    SCOPED_TRACE(c.name);
    Board b;
    PtyRun run(b.Spec({"/c"}));
    ASSERT_TRUE(run.WaitFor(kReviewShown)) << run.out;
    ASSERT_TRUE(run.WaitModes(Raw));
    run.Signal(c.sig);
    EXPECT_EQ(run.Wait(), 128 + c.sig);
    EXPECT_TRUE(Cooked(run.Modes())) << "modes restored";
    EXPECT_NE(run.out.rfind("\x1b[0m"), std::string::npos) << "colours reset";
    EXPECT_NE(kx::e2e::ReadText(b.base / "dump.txt").find("KX\\WORK\\"), std::string::npos)
        << "the last screen dumped";
    const std::string log = b.Log();
    EXPECT_TRUE(EndsWithShape(log, " \r\n" + std::string(78, '-') + "\r\nKXVAULT /C was ended by " +
                                       std::string(c.name) + " at ##:##:## on ##-##-####\r\n"))
        << log;
    EXPECT_EQ(log.rfind("was ended by"), log.find("was ended by")) << "one entry";
  }
}

// A crash signal gives the terminal back and writes the last screen as an
// ending signal does, then ends the run by the signal itself (no log entry:
// a crashed run is not ended by the user).
TEST(Signals, CrashSignalRestoresTheTerminalAndEndsTheRunByTheSignal) {
  for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
    SCOPED_TRACE(strsignal(sig));
    Board b;
    PtyRun run(b.Spec({"/c"}));
    ASSERT_TRUE(run.WaitFor(kReviewShown)) << run.out;
    ASSERT_TRUE(run.WaitModes(Raw));
    run.Signal(sig);
    run.Wait();
    EXPECT_TRUE(WIFSIGNALED(run.rawStatus) && WTERMSIG(run.rawStatus) == sig)
        << "wait status " << run.rawStatus;
    EXPECT_TRUE(Cooked(run.Modes())) << "modes restored";
    EXPECT_NE(run.out.rfind("\x1b[0m"), std::string::npos) << "colours reset";
    EXPECT_NE(kx::e2e::ReadText(b.base / "dump.txt").find("KX\\WORK\\"), std::string::npos)
        << "the last screen dumped";
    EXPECT_EQ(b.Log().find("was ended by"), std::string::npos) << b.Log();
  }
}

TEST(Signals, StopGivesTheTerminalBackAndContinueTakesItAgain) {
  Board b;
  PtyRun run(b.Spec({"/C"}));
  ASSERT_TRUE(run.WaitFor(kReviewShown)) << run.out;
  ASSERT_TRUE(run.WaitModes(Raw));

  std::size_t mark = run.out.size();
  run.Signal(SIGTSTP);
  ASSERT_TRUE(run.WaitStopped());
  EXPECT_TRUE(Cooked(run.Modes())) << "cooked while stopped";
  ASSERT_TRUE(run.WaitFor("\x1b[?25h", mark)) << "cursor shown while stopped";
  EXPECT_NE(run.out.find("\x1b[0m", mark), std::string::npos) << "colours reset while stopped";

  mark = run.out.size();
  run.Signal(SIGCONT);
  EXPECT_TRUE(run.WaitModes(Raw)) << "raw again";
  EXPECT_TRUE(run.WaitFor(kReviewShown, mark)) << "the screen drawn again";

  run.Send("n");  // the review left unchanged: the run ends normally
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_TRUE(Cooked(run.Modes()));
  EXPECT_EQ(b.Log().find("was ended by"), std::string::npos);
}

TEST(Signals, ASecondRunIsTurnedAwayWhileTheFirstWorks) {
  Board b;
  PtyRun first(b.Spec({"/C"}));
  ASSERT_TRUE(first.WaitFor(kReviewShown)) << first.out;

  const ProgramRun second = kx::e2e::RunWithPipes(b.Spec({"/B"}, "x"));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another KXVAULT run is at work on drive C:"), std::string::npos)
      << second.err;
  EXPECT_NE(second.out.find("Another KXVAULT run is at work on drive C:!"), std::string::npos)
      << second.out;
  EXPECT_TRUE(EndsWithShape(b.Log(),
                            "\r\nKXVAULT /B was refused at ##:##:## on ##-##-####: another KXVAULT "
                            "run is at work on drive C:\r\n"))
      << b.Log();
  EXPECT_FALSE(fs::exists(b.d / "KXVAULT.REF")) << "the refused backup wrote nothing";

  first.Send("n");
  EXPECT_EQ(first.Wait(), 0) << "the first run completes";
  // Reading the log needs no lock: /L runs beside a run at work.
  PtyRun writer(b.Spec({"/C"}));
  ASSERT_TRUE(writer.WaitFor(kReviewShown));
  const ProgramRun list = kx::e2e::RunWithPipes(b.Spec({"/L"}, "\x1b\x1b\x1bxxx"));
  EXPECT_EQ(list.err.find("another KXVAULT run"), std::string::npos) << list.err;
}

TEST(Signals, ARunKilledOutrightDoesNotBlockTheNext) {
  Board b;
  {
    PtyRun killed(b.Spec({"/C"}));
    ASSERT_TRUE(killed.WaitFor(kReviewShown));
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(b.c / "KXSAVE" / "KXVAULT.LCK")) << "the lock file stays";
  const ProgramRun next = kx::e2e::RunWithPipes(b.Spec({"/C"}, "n"));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err.find("another KXVAULT run"), std::string::npos) << next.err;
}

// Whether the process has ended (gone, or a zombie nobody reaps yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  if (!(stat >> id >> name >> state)) return true;
  return state == "Z" || state == "X";
}

// A /B run of kxvault copied beside a stand-in pkzip that notes its pid and
// waits, started not on a terminal (standard input /dev/null, standard
// output and error into the files given, or /dev/null: no hangup reaches
// the child when the run's terminal goes, so only kxvault itself can end
// it): the run's pid, and the stand-in's once it is waiting (0 when it never
// started).
struct RunWithChild {
  pid_t run = -1, child = 0;
};
RunWithChild StartBackupWithWaitingPkzip(Board& b, const fs::path& out = "/dev/null",
                                         const fs::path& err = "/dev/null") {
  b.Write("AUTOEXEC.BAT", "@ECHO OFF\r\n");
  const fs::path bin = b.base / "bin";
  fs::create_directories(bin);
  fs::copy_file(std::string(KX_BIN_DIR) + "/kxvault", bin / "kxvault");
  const fs::path pidFile = b.base / "child.pid";
  {
    std::ofstream script(bin / "pkzip");
    script << "#!/bin/sh\necho $$ > '" << pidFile.string() << ".new'\nmv '" << pidFile.string()
           << ".new' '" << pidFile.string() << "'\nexec sleep 60\n";
  }
  fs::permissions(bin / "pkzip", fs::perms::owner_all, fs::perm_options::add);
  ProgramSpec spec = b.Spec({"/B"});
  spec.program = (bin / "kxvault").string();
  RunWithChild r;
  r.run = fork();
  if (r.run == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    Exec(spec);
  }
  const auto deadline = Clock::now() + kWithin;
  while (!fs::exists(pidFile) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (fs::exists(pidFile)) r.child = std::stoi(kx::e2e::ReadText(pidFile));
  return r;
}

TEST(Signals, AnEndingSignalEndsTheProgramTheRunWaitsFor) {
  Board b;
  const auto [run, child] = StartBackupWithWaitingPkzip(b);
  ASSERT_GE(run, 0);
  ASSERT_NE(child, 0);
  ASSERT_FALSE(Ended(child));

  kill(run, SIGTERM);  // to kxvault alone, as kill or a service manager sends it
  int raw = 0;
  waitpid(run, &raw, 0);
  EXPECT_EQ(StatusOf(raw), 128 + SIGTERM);
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!Ended(child) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Ended(child)) << "the stand-in pkzip outlived the run";
  if (!Ended(child)) kill(child, SIGKILL);
  EXPECT_NE(b.Log().find("KXVAULT /B was ended by SIGTERM"), std::string::npos) << b.Log();
}

// With the groups side by side, a FULL runs several archivers at once: an
// ending signal reaches every one of them, not only the one whose turn it is.
TEST(Signals, AnEndingSignalEndsEveryArchiverOfTheGroupsSideBySide) {
  Board b;
  for (const char* file : {"AUTOEXEC.BAT", "CONFIG.SYS", "KX/DISPLAY/WELCOME.CLR",
                           "KX/DISPLAY/WELCOME.BBS", "KX/WORK/NEWUSER.QUE"})
    b.Write(file, "board file\r\n");
  const fs::path bin = b.base / "bin";
  fs::create_directories(bin);
  fs::copy_file(std::string(KX_BIN_DIR) + "/kxvault", bin / "kxvault");
  const fs::path pids = b.base / "pids";
  fs::create_directories(pids);
  std::ofstream(bin / "pkzip") << "#!/bin/sh\necho $$ > '" << pids.string() << "/'$$.new\nmv '"
                               << pids.string() << "/'$$.new '" << pids.string()
                               << "/'$$\nexec sleep 60\n";
  fs::permissions(bin / "pkzip", fs::perms::owner_all, fs::perm_options::add);
  ProgramSpec spec = b.Spec({"/B"});
  spec.program = (bin / "kxvault").string();
  const pid_t run = fork();
  if (run == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    Exec(spec);
  }
  ASSERT_GT(run, 0);
  auto started = [&] {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator(pids)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".new")) found.push_back(std::stoi(name));
    }
    return found;
  };
  const auto deadline = Clock::now() + kWithin;
  while (started().size() < 3 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<pid_t> children = started();
  ASSERT_GE(children.size(), 3u) << "the groups' archivers run side by side";

  kill(run, SIGTERM);
  int raw = 0;
  waitpid(run, &raw, 0);
  EXPECT_EQ(StatusOf(raw), 128 + SIGTERM);
  for (const pid_t child : children) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!Ended(child) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Ended(child)) << "archiver " << child << " outlived the run";
    if (!Ended(child)) kill(child, SIGKILL);
  }
}

// kill -9 reaches kxvault alone: the archiver it waited for goes on, and
// holds the run lock until it ends, so a second run is turned away meanwhile.
TEST(Signals, AnArchiverOrphanedByAKilledRunKeepsTheNextRunAway) {
  Board b;
  const auto [run, child] = StartBackupWithWaitingPkzip(b);
  ASSERT_GE(run, 0);
  ASSERT_NE(child, 0);
  kill(run, SIGKILL);
  waitpid(run, nullptr, 0);
  ASSERT_FALSE(Ended(child));
  const ProgramRun refused = kx::e2e::RunWithPipes(b.Spec({"/C"}, "n"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("another KXVAULT run is at work on drive C:"), std::string::npos)
      << refused.err;
  kill(child, SIGKILL);
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!Ended(child) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const ProgramRun next = kx::e2e::RunWithPipes(b.Spec({"/C"}, "n"));
  EXPECT_EQ(next.status, 0) << next.err;
}

// For the mail of a cron job or the journal: a run ended by a signal prints
// the final screen, the activity entries of the run with the signal's own,
// and the summary line naming the signal, as any other end does.
TEST(Signals, ARunEndedByASignalReportsItsEntriesAndEnding) {
  Board b;
  // The board's folders are there, so the run logs no entry of its own
  // before the signal's.
  for (const char* folder : {"KX/WORK", "KX/DISPLAY"}) fs::create_directories(b.c / folder);
  const fs::path out = b.base / "out.txt", err = b.base / "err.txt";
  const RunWithChild w = StartBackupWithWaitingPkzip(b, out, err);
  ASSERT_GE(w.run, 0);
  ASSERT_GT(w.child, 0);
  kill(w.run, SIGTERM);
  int raw = 0;
  waitpid(w.run, &raw, 0);
  EXPECT_EQ(StatusOf(raw), 128 + SIGTERM);

  const std::string stdoutText = kx::e2e::ReadText(out);
  EXPECT_NE(stdoutText.find("AUTOEXEC.ZIP"), std::string::npos) << "the final screen\n"
                                                                << stdoutText;
  const std::size_t listing = stdoutText.find(
      "\nActivity log entries of this run:\nBackup was "
      "started at ");
  ASSERT_NE(listing, std::string::npos) << stdoutText;
  EXPECT_TRUE(EndsWithShape(stdoutText,
                            " on ##-##-####\nKXVAULT /B was ended by SIGTERM at "
                            "##:##:## on ##-##-####\n"))
      << stdoutText;
  const std::string errText = kx::e2e::ReadText(err);
  EXPECT_TRUE(errText.ends_with("\nkxvault: /B was ended by SIGTERM (2 entries logged)\n") ||
              errText == "kxvault: /B was ended by SIGTERM (2 entries logged)\n")
      << errText;
  const std::string log = b.Log();
  EXPECT_NE(log.find("Backup was started at"), std::string::npos) << log;
}

}  // namespace
