#include "platform/terminal/signal_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include "platform/os/command_batch.h"
#include "platform/os/posix.h"
#include "platform/terminal/signal_log.h"
#include "platform/terminal/terminal_main.h"

namespace kx {

namespace {

const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP,  SIGQUIT, SIGSEGV,
                           SIGBUS, SIGFPE,  SIGABRT, SIGILL};
// Stop (Ctrl-Z) and continue: the terminal is given back while stopped.
const int kStopSignals[] = {SIGTSTP, SIGCONT};

// The report of a run ended by a signal, as the handler writes it.
struct ReportText {
  std::string listing{};   // the entries so far, a line each
  std::size_t logged = 0;  // their number
  std::size_t unlogged = 0;
  std::string errorLines{};                           // standard error, always
  std::string offScreenLines{};                       // standard error, unless on the screen
  std::string summaryHead{"kxvault: was ended by "};  // "kxvault: /B was ended by "
};

// The process's one piece of mutable global state, because a signal handler
// can reach nothing else: what the handlers write or restore, and the pid
// they end. It is filled by the SignalGuard (and the free functions of
// terminal_main.h) in a normal context; of the two snapshots, the handlers
// read the one not being written.
struct HandlerState {
  bool outTty = false;
  termios saved{};
  termios raw{};
  volatile std::sig_atomic_t rawActive = 0;  // the terminal is in raw mode
  volatile std::sig_atomic_t redraw = 0;     // continued: the whole screen again
  std::string dumpPath;                      // fixed while the handlers are installed
  EndSnapshot slots[2];
  volatile std::sig_atomic_t current = 0;
  int wakeWrite = -1;
  SignalLogEntry logEntry{};
  volatile std::sig_atomic_t child = 0;  // the program being waited for
  // The children of a command batch that run: a pid each, 0 in a free place.
  volatile std::sig_atomic_t batch[kMostBatchChildren] = {};
  ReportText reports[2];
  volatile std::sig_atomic_t currentReport = 0;
};
HandlerState g_handlers;

// Signal handlers from here on: async-signal-safe calls only.

// Output to the terminal or the dump file; a failure loses only output.
void WriteAllRaw(int fd, const std::string& s) { (void)posix::WriteAll(fd, s.data(), s.size()); }

void Wake() {
  const char b = 'w';
  if (g_handlers.wakeWrite >= 0) (void)!::write(g_handlers.wakeWrite, &b, 1);
}

// Whether this process may set the terminal's modes: it is in the
// foreground (from the background, tcsetattr would stop it).
bool OwnsTerminal() { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

// Colours reset, cursor shown where the program left it, modes restored.
void LeaveTerminal(const EndSnapshot& snap) {
  if (g_handlers.outTty) WriteAllRaw(STDOUT_FILENO, snap.finish);
  if (g_handlers.rawActive) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_handlers.saved);
}

bool IsCrash(int sig) {
  return sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

// Ends the process by sig's default action. The action is the default
// again (the handler was installed with SA_RESETHAND; set once more in case
// it was not); the signal, blocked while its handler runs, is raised and
// delivered as soon as it is unblocked.
void EndByDefaultAction(int sig) {
  struct sigaction deflt {};
  sigemptyset(&deflt.sa_mask);
  deflt.sa_handler = SIG_DFL;
  ::sigaction(sig, &deflt, nullptr);
  ::raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void WriteText(int fd, const char* text) { (void)posix::WriteAll(fd, text, std::strlen(text)); }

void WriteCount(int fd, std::size_t n, const char* one, const char* many) {
  char digits[24];  // a 64-bit count has at most 20
  std::size_t at = sizeof digits;
  std::size_t rest = n;
  do {
    digits[--at] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest > 0);
  (void)posix::WriteAll(fd, digits + at, sizeof digits - at);
  WriteText(fd, n == 1 ? one : many);
}

// The listed entry of the signal: the head's last line (after the log's
// separator lines), the signal's name and the time.
void WriteSignalEntryLine(int sig, const char* when) {
  const SignalLogEntry& e = g_handlers.logEntry;
  std::size_t from = e.headSize;
  while (from > 0 && e.head[from - 1] != '\n') --from;
  (void)posix::WriteAll(STDOUT_FILENO, e.head + from, e.headSize - from);
  WriteText(STDOUT_FILENO, EndSignalName(sig));
  WriteText(STDOUT_FILENO, " at ");
  (void)posix::WriteAll(STDOUT_FILENO, when, kTimeOnDateSize);
  WriteText(STDOUT_FILENO, "\n");
}

// What follows the final screen, as at any other end (see
// PublishSignalEndReport); `entryWritten`: the signal's entry is in the log.
void WriteEndReport(int sig, bool entryWritten, const char* when) {
  const ReportText& r = g_handlers.reports[g_handlers.currentReport];
  if (!g_handlers.outTty && (r.logged > 0 || entryWritten)) {
    WriteText(STDOUT_FILENO, "\nActivity log entries of this run:\n");
    WriteAllRaw(STDOUT_FILENO, r.listing);
    if (entryWritten) WriteSignalEntryLine(sig, when);
  }
  WriteAllRaw(STDERR_FILENO, r.errorLines);
  if (ErrorsOnTerminal(g_handlers.outTty)) return;
  WriteAllRaw(STDERR_FILENO, r.offScreenLines);
  WriteAllRaw(STDERR_FILENO, r.summaryHead);
  WriteText(STDERR_FILENO, EndSignalName(sig));
  const std::size_t logged = r.logged + (entryWritten ? 1 : 0);
  if (logged > 0 || r.unlogged > 0) {
    WriteText(STDERR_FILENO, " (");
    WriteCount(STDERR_FILENO, logged, " entry logged", " entries logged");
    if (r.unlogged > 0) {
      WriteText(STDERR_FILENO, ", ");
      WriteCount(STDERR_FILENO, r.unlogged, " not logged", " not logged");
    }
    WriteText(STDERR_FILENO, ")");
  }
  WriteText(STDERR_FILENO, "\n");
}

void OnEndSignal(int sig) {
  const EndSnapshot& snap = g_handlers.slots[g_handlers.current];
  LeaveTerminal(snap);
  if (!g_handlers.outTty) WriteAllRaw(STDOUT_FILENO, snap.text);
  if (!g_handlers.dumpPath.empty()) {
    const int fd =
        ::open(g_handlers.dumpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteAllRaw(fd, snap.dump);
      ::close(fd);
    }
  }
  if (g_handlers.child > 0) ::kill(static_cast<pid_t>(g_handlers.child), SIGTERM);
  for (const volatile std::sig_atomic_t& pid : g_handlers.batch)
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (IsCrash(sig)) EndByDefaultAction(sig);
  char when[kTimeOnDateSize];
  const bool entryWritten = WriteSignalLogEntry(g_handlers.logEntry, sig, when);
  WriteEndReport(sig, entryWritten, when);
  ::_exit(128 + sig);
}

// Raw mode again and the whole screen redrawn (by the main loop, woken).
void ReturnToTerminal() {
  if (g_handlers.rawActive && OwnsTerminal()) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_handlers.raw);
  }
  g_handlers.redraw = 1;
  Wake();
}

// Ctrl-Z: the terminal is given back, then the process stops by the
// default action (which the kernel skips for an orphaned process group, so
// the run goes on at once then). Continued, it takes the terminal again.
void OnStop(int) {
  const int saved = errno;
  LeaveTerminal(g_handlers.slots[g_handlers.current]);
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

// Each handler runs with every ending and stop signal blocked.
void InstallHandler(const int* signals, std::size_t count, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  for (int s : kEndSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  for (std::size_t i = 0; i < count; ++i) ::sigaction(signals[i], &sa, nullptr);
}

}  // namespace

SignalGuard::SignalGuard(bool outTty, std::string dumpPath) : dumpPath_(std::move(dumpPath)) {
  g_handlers.outTty = outTty;
  g_handlers.dumpPath = dumpPath_;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = pipeFds[0];
    g_handlers.wakeWrite = pipeFds[1];
  }
}

SignalGuard::~SignalGuard() {
  Release();
  // A resize after the run wakes nobody.
  ::signal(SIGWINCH, SIG_DFL);
  const int wakeWrite = g_handlers.wakeWrite;
  g_handlers.wakeWrite = -1;
  if (wakeWrite >= 0) ::close(wakeWrite);
  if (wakeRead_ >= 0) ::close(wakeRead_);
}

void SignalGuard::Install() {
  InstallHandler(kEndSignals, std::size(kEndSignals), OnEndSignal, SA_RESETHAND);
  InstallHandler(&kStopSignals[0], 1, OnStop, SA_RESTART);
  InstallHandler(&kStopSignals[1], 1, OnContinue, SA_RESTART);
  struct sigaction winch {};
  sigemptyset(&winch.sa_mask);
  winch.sa_handler = OnResize;
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void SignalGuard::Release() {
  for (int s : kEndSignals) ::signal(s, SIG_DFL);
  for (int s : kStopSignals) ::signal(s, SIG_DFL);
  DisarmSignalLogEntry(g_handlers.logEntry);
}

void SignalGuard::ModesTaken(const termios& saved, const termios& raw) {
  g_handlers.saved = saved;
  g_handlers.raw = raw;
  g_handlers.rawActive = 1;
}

void SignalGuard::ModesGivenBack() { g_handlers.rawActive = 0; }

void SignalGuard::Publish(EndSnapshot snap) {
  const int next = 1 - g_handlers.current;
  g_handlers.slots[next] = std::move(snap);
  g_handlers.current = next;
  RefreshUtcOffset(g_handlers.logEntry);
}

bool SignalGuard::TakeRedraw() {
  if (!g_handlers.redraw) return false;
  g_handlers.redraw = 0;
  return true;
}

void StartSignalLogEntry(const std::string& hostPath, std::string_view head) {
  ArmSignalLogEntry(g_handlers.logEntry, hostPath, head);
}

void StopSignalLogEntry() { DisarmSignalLogEntry(g_handlers.logEntry); }

void NoteRunningChild(int pid) { g_handlers.child = pid; }

void NoteBatchChild(int pid, bool running) {
  if (pid <= 0) return;
  for (volatile std::sig_atomic_t& place : g_handlers.batch) {
    if (running ? place == 0 : place == pid) {
      place = running ? pid : 0;
      return;
    }
  }
}

bool ErrorsOnTerminal(bool drawn) {
  termios modes{};
  if (!drawn || ::tcgetattr(STDERR_FILENO, &modes) != 0) return false;
  struct stat out {};
  struct stat err {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_rdev == err.st_rdev;
}

void PublishSignalEndReport(const SignalEndReport& report) {
  ReportText text;
  for (const std::string& entry : report.entries) text.listing += entry + "\n";
  text.logged = report.entries.size();
  text.unlogged = report.unlogged;
  for (const std::string& line : report.errorLines) text.errorLines += line + "\n";
  for (const std::string& line : report.offScreenLines) text.offScreenLines += line + "\n";
  text.summaryHead =
      "kxvault: " + (report.command.empty() ? "" : report.command + " ") + "was ended by ";
  const int next = 1 - g_handlers.currentReport;
  g_handlers.reports[next] = std::move(text);
  g_handlers.currentReport = next;
}

}  // namespace kx
