/*
 * Starts a program in a child process, collects what it prints and turns its end into a single
 * status number. Both runners fork, let the child become the program through ExecChild, then poll
 * with short timeouts so that the deadline is checked even when the program is silent. Output is
 * gathered by DrainInto, and the child is reaped before a ProgramRun is returned. TempDrives
 * builds the folders and the ProgramSpec that such a run starts from.
 */
#include "e2e/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The caller's environment is not inherited. A name in spec.env replaces the default: LANG=C there
// gives LANG=C beside the default PATH.
std::vector<std::string> EnvEntries(const ProgramSpec& spec) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  for (const auto& [k, v] : spec.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

[[noreturn]] void ExecChild(const ProgramSpec& spec) {
  if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
  std::vector<std::string> argv = {spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  // These pointers refer into the strings of argv, so argv must not change before execve. A return
  // from execve means failure, reported as 127; 126 means the folder could not be entered.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  auto envs = EnvEntries(spec);
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  execve(spec.program.c_str(), av.data(), ev.data());
  _exit(127);
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 137.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Does one read per call. An interrupted or empty read leaves the stream open; end of file or
// another error closes it, including the EIO Linux gives on a pty master once the other side is
// gone.
void DrainInto(int fd, std::string& into, bool& open) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

}  // namespace

ProgramRun RunWithPipes(const ProgramSpec& spec) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A copy of in[1] left in the child would keep its standard input from ever reaching end of
    // file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    ExecChild(spec);
  }
  // While the parent held a write end, its reads would never see end of file and the loop would
  // run until the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Without this, writing to a program that has already exited would kill the calling process. The
  // setting is process-wide and remains after the return.
  signal(SIGPIPE, SIG_IGN);
  if (!spec.input.empty()) {
    // Small inputs fit the pipe; the program reads them as keys.
    [[maybe_unused]] auto w = write(in[1], spec.input.data(), spec.input.size());
  }
  close(in[1]);
  ProgramRun run;
  bool outOpen = true, errOpen = true;
  auto deadline = Clock::now() + spec.timeout;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    poll(fds, 2, 200);
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) DrainInto(out[0], run.out, outOpen);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) DrainInto(err[0], run.err, errOpen);
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(out[0]);
  close(err[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  run.status = StatusOf(raw);
  return run;
}

ProgramRun RunOnPty(const ProgramSpec& spec, const std::string& keys,
                    std::chrono::milliseconds keyDelay, int signalAfter) {
  return RunOnPty(spec, std::vector<std::string>{keys}, keyDelay, signalAfter);
}

ProgramRun RunOnPty(const ProgramSpec& spec, const std::vector<std::string>& writes,
                    std::chrono::milliseconds gap, int signalAfter) {
  int master = -1;
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) ExecChild(spec);
  ProgramRun run;
  bool open = true;
  std::size_t written = 0;
  // Without a positive signal number, the signal counts as already sent.
  bool signalled = signalAfter <= 0;
  auto last = Clock::now();
  auto deadline = last + spec.timeout;
  int raw = 0;
  bool reaped = false;
  while (open) {
    pollfd fd = {master, POLLIN, 0};
    poll(&fd, 1, 50);
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) DrainInto(master, run.out, open);
    // Nothing is sent before the first output. With a gap of 100 ms and two writes, they go out no
    // earlier than 100 and 200 ms, and the signal no earlier than 300 ms.
    const bool due = Clock::now() - last >= gap && !run.out.empty();
    if (due && written < writes.size()) {
      const std::string& keys = writes[written++];
      // An empty entry sends nothing but still uses up one gap, so it serves as a pause.
      if (!keys.empty()) {
        [[maybe_unused]] auto w = write(master, keys.data(), keys.size());
      }
      last = Clock::now();
      // One write alone is followed by its signal at once, as before.
      if (writes.size() == 1 && !signalled) {
        kill(pid, signalAfter);
        signalled = true;
      }
    } else if (due && !signalled) {
      kill(pid, signalAfter);
      signalled = true;
    }
    // Notices the exit even if another process keeps the terminal open. Once reaped, the pid must
    // not be waited for again.
    if (!reaped && waitpid(pid, &raw, WNOHANG) == pid) {
      reaped = true;
      // Collect what is still buffered, then stop.
      for (int i = 0; i < 20 && open; ++i) {
        pollfd f = {master, POLLIN, 0};
        if (poll(&f, 1, 20) <= 0) break;
        DrainInto(master, run.out, open);
      }
      break;
    }
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(master);
  if (!reaped) waitpid(pid, &raw, 0);
  run.status = StatusOf(raw);
  return run;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDrives::TempDrives(const char* prefix) {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  base = ::mkdtemp(pattern.data());
  c = base / "c";
  d = base / "d";
  std::filesystem::create_directories(c / "KXSAVE");
  std::filesystem::create_directories(d);
}

TempDrives::~TempDrives() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

ProgramSpec TempDrives::Kxvault(std::vector<std::string> args, std::string input) const {
  ProgramSpec spec;
  spec.program = std::string(KX_BIN_DIR) + "/kxvault";
  spec.args = std::move(args);
  spec.cwd = c;
  spec.input = std::move(input);
  spec.env = {{"KXVAULT_DRIVE_C", c.string()},
              {"KXVAULT_DRIVE_D", d.string()},
              {"KXVAULT_SOUND", "off"},
              {"KXPATH", "C:\\KX"}};
  return spec;
}

void TempDrives::Write(const std::filesystem::path& rel, const std::string& text) const {
  // rel must be relative, since an absolute path would replace c in the join. An existing file is
  // overwritten.
  std::filesystem::create_directories((c / rel).parent_path());
  std::ofstream(c / rel, std::ios::binary) << text;
}

}  // namespace kx::e2e
