#include "platform/terminal/terminal_main.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/os/dos.h"
#include "platform/os/posix.h"
#include "platform/os/probes.h"
#include "platform/os/run_error.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/platform.h"
#include "platform/terminal/signal_log.h"
#include "platform/terminal/speaker.h"
#include "platform/terminal/terminal_renderer.h"

namespace kx {

namespace {

using Clock = std::chrono::steady_clock;

// How long an Esc waits for the rest of an escape sequence.
constexpr std::chrono::milliseconds kEscapeWait{50};

const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGABRT};
// Stop (Ctrl-Z) and continue: the terminal is given back while stopped.
const int kStopSignals[] = {SIGTSTP, SIGCONT};

// What the end of the run must write, prepared before it is needed so that a
// signal handler can write it with async-signal-safe calls alone.
struct Snapshot {
  std::string finish;  // terminal: colours reset, cursor placed
  std::string text;    // standard output that is not a terminal: the final screen
  std::string dump;    // KXVAULT_SCREEN_DUMP
};

// The one piece of process-wide state: a signal handler can reach nothing
// else. It is filled once at start and by each presented screen (two
// snapshots, the handler reads the one not being written).
struct SignalState {
  bool outTty = false;
  bool inTty = false;
  termios saved{};
  termios raw{};
  volatile std::sig_atomic_t rawActive = 0;  // the terminal is in raw mode
  volatile std::sig_atomic_t redraw = 0;     // continued: the whole screen again
  std::string dumpPath;
  Snapshot slots[2];
  volatile std::sig_atomic_t current = 0;
  int wakeRead = -1;
  int wakeWrite = -1;
  SignalLogEntry logEntry{};
  volatile std::sig_atomic_t child = 0;  // the program being waited for
};
SignalState g_signal;

// Output to the terminal or the dump file; a failure loses only output.
void WriteAllRaw(int fd, const char* p, std::size_t n) { (void)posix::WriteAll(fd, p, n); }

void WriteAllRaw(int fd, const std::string& s) { WriteAllRaw(fd, s.data(), s.size()); }

void Wake() {
  const char b = 'w';
  if (g_signal.wakeWrite >= 0) (void)!::write(g_signal.wakeWrite, &b, 1);
}

// Whether this process may set the terminal's modes: it is in the
// foreground (from the background, tcsetattr would stop it).
bool OwnsTerminal() { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

// Signal handlers from here on: async-signal-safe calls only.

// Colours reset, cursor shown where the program left it, modes restored.
void LeaveTerminal(const Snapshot& snap) {
  if (g_signal.outTty) WriteAllRaw(STDOUT_FILENO, snap.finish.data(), snap.finish.size());
  if (g_signal.inTty && g_signal.rawActive) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_signal.saved);
}

void OnEndSignal(int sig) {
  const Snapshot& snap = g_signal.slots[g_signal.current];
  LeaveTerminal(snap);
  if (!g_signal.outTty) WriteAllRaw(STDOUT_FILENO, snap.text.data(), snap.text.size());
  if (!g_signal.dumpPath.empty()) {
    const int fd =
        ::open(g_signal.dumpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteAllRaw(fd, snap.dump.data(), snap.dump.size());
      ::close(fd);
    }
  }
  if (g_signal.child > 0) ::kill(static_cast<pid_t>(g_signal.child), SIGTERM);
  if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
    WriteSignalLogEntry(g_signal.logEntry, sig);
  }
  ::_exit(128 + sig);
}

// Raw mode again and the whole screen redrawn (by the main loop, woken).
void ReturnToTerminal() {
  if (g_signal.inTty && g_signal.rawActive && OwnsTerminal()) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_signal.raw);
  }
  g_signal.redraw = 1;
  Wake();
}

// Ctrl-Z: the terminal is given back, then the process stops by the
// default action (which the kernel skips for an orphaned process group, so
// the run goes on at once then). Continued, it takes the terminal again.
void OnStop(int) {
  const int saved = errno;
  LeaveTerminal(g_signal.slots[g_signal.current]);
  struct sigaction mine {};
  struct sigaction deflt {};
  sigemptyset(&deflt.sa_mask);
  deflt.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &deflt, &mine);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(SIGTSTP);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  ::sigaction(SIGTSTP, &mine, nullptr);
  ReturnToTerminal();
  errno = saved;
}

// Also after a stop this program did not see (SIGSTOP).
void OnContinue(int) {
  const int saved = errno;
  ReturnToTerminal();
  errno = saved;
}

void OnResize(int) {
  const int saved = errno;
  Wake();
  errno = saved;
}

void Install(const int* signals, std::size_t count, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  for (int s : kEndSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  for (std::size_t i = 0; i < count; ++i) ::sigaction(signals[i], &sa, nullptr);
}

// Whether standard error writes onto the terminal the screen is drawn on
// (the same device as standard output).
bool ErrorsOnDrawnScreen(bool outTty) {
  if (!outTty || ::isatty(STDERR_FILENO) != 1) return false;
  struct stat out {};
  struct stat err {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_rdev == err.st_rdev;
}

int DisplayCodeOfTerminal(bool outTty, const TerminalCaps& caps) {
  if (!outTty) return 0;
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && *noColor) return 7;
  if (caps.known && caps.colors <= 0) return 7;
  return 8;
}

std::string ProgramDir(const char* argv0) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec && argv0) exe = std::filesystem::absolute(argv0, ec);
  return exe.parent_path().string();
}

class RealDevices : public Devices {
 public:
  // A terminal that cannot place the cursor (dumb, or a type without a
  // terminfo entry) is drawn as standard output that is not a terminal is.
  explicit RealDevices(const TerminalCaps& caps)
      : outTty_(::isatty(STDOUT_FILENO) == 1 && caps.addressable),
        inTty_(::isatty(STDIN_FILENO) == 1),
        renderer_(caps),
        decoder_(inTty_ ? TerminfoKeySequences() : std::vector<KeySequence>{}) {
    HostDosVersion(dosMajor_, dosMinor_);
    displayCode_ = DisplayCodeOfTerminal(::isatty(STDOUT_FILENO) == 1, caps);
    speaker_ = SpeakerFromEnvironment(speakerWarning_);

    g_signal.outTty = outTty_;
    g_signal.inTty = inTty_;
    if (const char* dump = std::getenv("KXVAULT_SCREEN_DUMP")) g_signal.dumpPath = dump;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_signal.wakeRead = pipeFds[0];
      g_signal.wakeWrite = pipeFds[1];
    }
    TakeSnapshot(TextScreen{});
    TakeSnapshot(TextScreen{});

    if (inTty_ && ::tcgetattr(STDIN_FILENO, &g_signal.saved) == 0) {
      termios& raw = g_signal.raw;
      raw = g_signal.saved;
      raw.c_lflag &=
          static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));  // ISIG stays: Ctrl-C is SIGINT
      raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
      rawMode_ = true;
      g_signal.rawActive = 1;
    } else {
      g_signal.inTty = false;
    }

    Install(kEndSignals, std::size(kEndSignals), OnEndSignal, SA_RESETHAND);
    Install(&kStopSignals[0], 1, OnStop, SA_RESTART);
    Install(&kStopSignals[1], 1, OnContinue, SA_RESTART);
    struct sigaction winch {};
    sigemptyset(&winch.sa_mask);
    winch.sa_handler = OnResize;
    winch.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &winch, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes writes fail (the log, an archive) instead of
    // ending the run; children inherit this.
    ::signal(SIGXFSZ, SIG_IGN);
    if (outTty_) ReadTerminalSize();
  }

  ~RealDevices() override { Restore(); }

  const std::string& SpeakerWarning() const { return speakerWarning_; }
  // Whether standard output is the terminal the screen is drawn on.
  bool Drawn() const { return outTty_; }
  bool ErrorsOnScreen() const { return ErrorsOnDrawnScreen(outTty_); }

  // The end of the run: the last screen drawn, modes and colours restored,
  // then the final screen for standard output and the dump file.
  void Finish(const TextScreen& screen) {
    if (outTty_) {
      WriteAllRaw(STDOUT_FILENO, renderer_.Render(screen));
      WriteAllRaw(STDOUT_FILENO, renderer_.Finish(screen));
    }
    Restore();
    if (!outTty_) WriteAllRaw(STDOUT_FILENO, ScreenText(screen));
    if (!g_signal.dumpPath.empty()) {
      std::ofstream out(g_signal.dumpPath, std::ios::binary | std::ios::trunc);
      out << ScreenDump(screen);
      if (!out) std::cerr << "kxvault: cannot write the screen dump " << g_signal.dumpPath << "\n";
    }
  }

  KeyWait WaitKey(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto key = NextKey(false)) return {KeyWait::Key, *key};
      if (inputEnded_) {
        if (auto key = NextKey(true)) return {KeyWait::Key, *key};
        return {KeyWait::InputEnded, {}};
      }
      const auto now = Clock::now();
      if (decoder_.Waiting() && now - escapeSince_ >= kEscapeWait) {
        if (auto key = NextKey(true)) return {KeyWait::Key, *key};
      }
      if (now >= deadline) return {KeyWait::Timeout, {}};
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (decoder_.Waiting()) wait = std::min(wait, kEscapeWait);
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_signal.wakeRead, POLLIN, 0}};
      const int ready = ::poll(fds, g_signal.wakeRead >= 0 ? 2 : 1, static_cast<int>(wait.count()));
      if (ready < 0 && errno != EINTR) {
        inputEnded_ = true;
        continue;
      }
      if (ready <= 0) continue;
      if (fds[1].revents & POLLIN) HandleResize();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadInput();
    }
  }

  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  DateTime Now() override {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[16];
    char time[16];
    std::strftime(date, sizeof date, "%m-%d-%Y", &tm);
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    return {date, time};
  }

  void Tone(double hertz, double seconds) override { speaker_->Tone(hertz, seconds); }
  void Rest(double seconds) override { speaker_->Rest(seconds); }

  void Present(const TextScreen& screen) override {
    last_ = &screen;
    TakeRedraw();
    if (screen.Version() != snapshotVersion_ || !snapshotTaken_) {
      TakeSnapshot(screen);
      snapshotVersion_ = screen.Version();
      snapshotTaken_ = true;
    }
    if (outTty_) WriteAllRaw(STDOUT_FILENO, renderer_.Render(screen));
  }

  int DosMajor() override { return dosMajor_; }
  int DosMinor() override { return dosMinor_; }
  int DisplayCode() override { return displayCode_; }

 private:
  void TakeSnapshot(const TextScreen& screen) {
    const int next = 1 - g_signal.current;
    Snapshot& slot = g_signal.slots[next];
    slot.finish = renderer_.Finish(screen);
    slot.text = ScreenText(screen);
    slot.dump = g_signal.dumpPath.empty() ? std::string() : ScreenDump(screen);
    g_signal.current = next;
    RefreshUtcOffset(g_signal.logEntry);
  }

  // After a continue the terminal may show anything: everything is sent.
  void TakeRedraw() {
    if (!g_signal.redraw) return;
    g_signal.redraw = 0;
    renderer_.Invalidate();
  }

  std::optional<std::string> NextKey(bool timedOut) {
    if (!inTty_) {
      // Not a terminal: every byte is one key, nothing is decoded.
      if (rawKeys_.empty()) return std::nullopt;
      std::string key(1, rawKeys_.front());
      rawKeys_.pop_front();
      return key;
    }
    const bool wasWaiting = decoder_.Waiting();
    auto key = decoder_.Next(timedOut);
    if (!key && decoder_.Waiting() && !wasWaiting) escapeSince_ = Clock::now();
    return key;
  }

  void ReadInput() {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) inputEnded_ = true;
      return;
    }
    if (n == 0) {
      inputEnded_ = true;
      return;
    }
    if (inTty_) {
      const bool wasWaiting = decoder_.Waiting();
      decoder_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!wasWaiting) escapeSince_ = Clock::now();
    } else {
      rawKeys_.insert(rawKeys_.end(), buf, buf + n);
    }
  }

  void ReadTerminalSize() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      renderer_.Resize(ws.ws_row, ws.ws_col);
    } else {
      renderer_.Resize(kScreenRows, kScreenCols);
    }
  }

  void HandleResize() {
    char drain[64];
    while (::read(g_signal.wakeRead, drain, sizeof drain) > 0) {
    }
    if (!outTty_) return;
    ReadTerminalSize();
    TakeRedraw();
    if (last_) WriteAllRaw(STDOUT_FILENO, renderer_.Render(*last_));
  }

  void Restore() {
    if (rawMode_) {
      g_signal.rawActive = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &g_signal.saved);
      rawMode_ = false;
    }
  }

  bool outTty_;
  bool inTty_;
  bool rawMode_ = false;
  bool inputEnded_ = false;
  TerminalRenderer renderer_;
  KeyDecoder decoder_;
  std::deque<char> rawKeys_;
  Clock::time_point escapeSince_{};
  std::unique_ptr<Speaker> speaker_;
  std::string speakerWarning_;
  int dosMajor_ = 0;
  int dosMinor_ = 0;
  int displayCode_ = 0;
  const TextScreen* last_ = nullptr;
  std::uint64_t snapshotVersion_ = 0;
  bool snapshotTaken_ = false;
};

}  // namespace

int RunOnTerminal(int argc, char** argv, const std::function<RunReport(Platform&)>& body) {
  const std::string programDir = ProgramDir(argc > 0 ? argv[0] : nullptr);
  std::optional<Dos> dos;
  try {
    dos.emplace(Dos::FromEnvironment());
  } catch (const StartupError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  RealDevices devices(ReadTerminalCaps(TerminalEnvironmentFromProcess()));
  Platform pf{devices, std::move(*dos), TextScreen{}, {}, programDir};
  RunReport report;
  std::string note;
  try {
    devices.Present(pf.screen);
    report = body(pf);
  } catch (const RunEnded& e) {
    note = e.note;
  } catch (const RunError& e) {
    note = "kxvault: unhandled error " + std::to_string(e.Number()) + ": " + e.what();
    report.status = 1;
  } catch (const std::exception& e) {
    note = std::string("kxvault: ") + e.what();
    report.status = 1;
  } catch (...) {
    note = "kxvault: unexpected failure";
    report.status = 1;
  }
  try {
    pf.channel.Close();
  } catch (const std::exception&) {
    // the run is over; a file left open is flushed by the C library
  }
  devices.Finish(pf.screen);
  for (int s : kEndSignals) ::signal(s, SIG_DFL);
  for (int s : kStopSignals) ::signal(s, SIG_DFL);
  DisarmSignalLogEntry(g_signal.logEntry);
  if (!devices.Drawn()) WriteAllRaw(STDOUT_FILENO, report.afterScreen);
  if (!devices.SpeakerWarning().empty()) std::cerr << devices.SpeakerWarning() << "\n";
  if (!note.empty()) std::cerr << note << "\n";
  for (const std::string& line : report.errorLines) std::cerr << line << "\n";
  if (!devices.ErrorsOnScreen()) {
    for (const std::string& line : report.offScreenLines) std::cerr << line << "\n";
  }
  return report.status;
}

int RunOnTerminal(int argc, char** argv, const std::function<void(Platform&)>& body) {
  return RunOnTerminal(argc, argv, std::function<RunReport(Platform&)>([&body](Platform& pf) {
                         body(pf);
                         return RunReport{};
                       }));
}

void StartSignalLogEntry(const std::string& hostPath, std::string_view head) {
  ArmSignalLogEntry(g_signal.logEntry, hostPath, head);
}

void StopSignalLogEntry() { DisarmSignalLogEntry(g_signal.logEntry); }

void NoteRunningChild(int pid) { g_signal.child = pid; }

}  // namespace kx
