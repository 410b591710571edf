// Outside programs of the interpreter: found by name, started without a
// shell, their output shown or discarded, and waited for.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/os/command_parts.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"
#include "platform/os/safe_text.h"

extern char** environ;

namespace kx::command {
namespace {

// An executable regular file in a folder whose name matches, case-insensitively
// and with or without .EXE or .COM; an exact match first.
std::optional<std::string> FindInFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return std::nullopt;
  auto usable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  const std::string hostName = Cp437NameToUtf8(name);
  const std::string exact = folder + "/" + hostName;
  if (usable(exact)) return exact;
  const std::string upper = UpperAscii(name);
  const bool hasExtension = name.find('.') != std::string::npos;
  // "PKZIP.EXE" also finds a host program named "pkzip".
  const bool dosProgram = upper.ends_with(".EXE") || upper.ends_with(".COM");
  const std::string stem = dosProgram ? upper.substr(0, upper.size() - 4) : std::string();
  std::vector<std::string> matches;
  for (const posix::FolderEntry& e : posix::FolderEntries(folder)) {
    const std::string u = UpperAscii(Utf8ToCp437(e.name));
    if (u == upper || (!hasExtension && (u == upper + ".EXE" || u == upper + ".COM")) ||
        (dosProgram && u == stem)) {
      matches.emplace_back(e.name);
    }
  }
  std::sort(matches.begin(), matches.end());
  for (const auto& m : matches) {
    const std::string path = folder + "/" + m;
    if (usable(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindProgram(const CommandPlatform& pf, const std::string& name) {
  if (name.find_first_of("\\/:") != std::string::npos) {
    // A program named with a DOS path.
    const auto cut = name.find_last_of("\\/:");
    const std::string folderPart = name.substr(0, cut + 1);
    std::string host;
    try {
      host = pf.dos.HostPath(folderPart, Lookup::Existing);
    } catch (const RunError&) {
      return std::nullopt;
    }
    return FindInFolder(host, name.substr(cut + 1));
  }
  std::vector<std::string> folders;
  if (!pf.programDir.empty()) {
    folders.push_back(pf.programDir);
    folders.push_back(pf.programDir + "/../libexec/kxvault");
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view part = rest.substr(0, colon);
      folders.emplace_back(part.empty() ? "." : std::string(part));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& folder : folders) {
    if (auto found = FindInFolder(folder, name)) return found;
  }
  return std::nullopt;
}

namespace {

// Our environment with the drive map, current drive and directories
// replaced, and the caller's entries added.
std::vector<std::string> ChildEnvironment(const Dos& dos, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("KXVAULT_DRIVE_") || entry.starts_with("KXVAULT_CWD_") ||
        entry.starts_with("KXVAULT_CURRENT_DRIVE=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  for (auto& entry : dos.ChildEnvironment()) env.push_back(std::move(entry));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The length of text without an incomplete UTF-8 sequence at its end, which
// waits for the rest of its bytes in the next read.
std::size_t CompleteUtf8Length(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? text.size() - back : text.size();
  }
  return text.size();
}

// The argument vector and environment of a child, with the strings they
// point into.
struct Launch {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
};

Launch PrepareLaunch(const Dos& dos, const std::string& program,
                     const std::vector<std::string>& words, const std::vector<std::string>& extra) {
  Launch l;
  l.args.push_back(program.substr(program.rfind('/') + 1));
  for (std::size_t i = 1; i < words.size(); ++i) l.args.push_back(Cp437NameToUtf8(words[i]));
  for (auto& a : l.args) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
  l.env = ChildEnvironment(dos, extra);
  for (auto& e : l.env) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  return l;
}

RunError StartFailure(int err) {
  return RunError(
      err == ENOMEM || err == EAGAIN ? DosError::OutOfMemory : DosError::IllegalFunctionCall,
      std::string("cannot start a program: ") + std::strerror(err));
}

// Starts the program with no standard input, in the host folder cwd.
// Returns 0, or the errno of a start that failed.
int StartChild(const std::string& program, Launch& launch, const std::string& cwd,
               const Output& out, const sigset_t& childMask, Child& child) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (out.toScreen && ::pipe2(outPipe, O_CLOEXEC) != 0) return errno;
  child.outRead.reset(outPipe[0]);
  const posix::Fd outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  child.errRead.reset(errPipe[0]);
  const posix::Fd errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.toScreen ? outWrite.get() : out.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The child starts with the mask the caller had, not the one that holds
  // the ending signals back while it is noted.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &childMask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, &attributes,
                               launch.argv.data(), launch.envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

constexpr std::size_t kKeepErrBytes = 256 * 1024;  // of error lines, in all
constexpr std::size_t kLongestErrLine = 4096;      // the rest of a longer line is dropped

// Keeps one line of standard error: trailing blanks dropped, escaped as
// host text (so that C1 controls and stray bytes show as escapes, not as
// '?') and converted; an empty line is passed over.
void TakeErrorLine(std::string_view raw, ChildOutput& got) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ')) raw.remove_suffix(1);
  if (raw.empty()) return;
  std::string line = Utf8ToCp437(SafeText(raw, TextEncoding::kUtf8));
  if (got.firstLine.empty()) got.firstLine = line;
  if (got.keptBytes + line.size() > kKeepErrBytes) {
    ++got.moreErrorLines;
    return;
  }
  got.keptBytes += line.size();
  got.errorLines.push_back(std::move(line));
}

void TakeErrorText(std::string_view chunk, ChildOutput& got) {
  for (;;) {
    const std::size_t end = chunk.find('\n');
    const std::string_view part = chunk.substr(0, end);
    got.errLine.append(
        part.substr(0, kLongestErrLine - std::min(kLongestErrLine, got.errLine.size())));
    if (end == std::string_view::npos) return;
    TakeErrorLine(got.errLine, got);
    got.errLine.clear();
    chunk.remove_prefix(end + 1);
  }
}

}  // namespace

int StartProgram(const CommandPlatform& pf, const std::string& program,
                 const std::vector<std::string>& words, const Output& out,
                 const std::vector<std::string>& extraEnvironment, Child& child,
                 const std::function<void(pid_t)>& started) {
  Launch launch = PrepareLaunch(pf.dos, program, words, extraEnvironment);
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, &before);
  const int rc = StartChild(program, launch, pf.dos.CurrentHostDir(), out, before, child);
  if (rc == 0) started(child.pid);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return rc;
}

void TakeOutput(const CommandPlatform& pf, const Output& out, bool isErr, std::string_view chunk,
                ChildOutput& got) {
  if (isErr) TakeErrorText(chunk, got);
  if (!out.toScreen) return;
  std::string& pending = isErr ? got.errPending : got.outPending;
  pending.append(chunk);
  const std::size_t complete = CompleteUtf8Length(pending);
  pf.writeScreen(Utf8ToCp437(std::string_view(pending).substr(0, complete)));
  pending.erase(0, complete);
  pf.showScreen();
}

bool ReadPipe(const CommandPlatform& pf, const Output& out, Child& child, bool isErr,
              ChildOutput& got) {
  posix::Fd& pipe = isErr ? child.errRead : child.outRead;
  char buf[4096];
  std::size_t size = 0;
  if (posix::ReadSome(pipe.get(), buf, sizeof buf, size) != 0 || size == 0) {
    pipe.reset();
    return false;
  }
  TakeOutput(pf, out, isErr, std::string_view(buf, size), got);
  return true;
}

void EndOutput(const CommandPlatform& pf, const Output& out, ChildOutput& got) {
  TakeErrorLine(got.errLine, got);
  got.errLine.clear();
  if (out.toScreen) {
    const std::string rest = Utf8ToCp437(got.outPending + got.errPending);
    if (!rest.empty()) pf.writeScreen(rest);
  }
}

namespace {

// Reads both pipes until the child has closed them.
ChildOutput ReadChildOutput(const CommandPlatform& pf, const Output& out, Child& child) {
  ChildOutput got;
  while (child.outRead || child.errRead) {
    pollfd fds[2];
    int n = 0;
    if (child.outRead) fds[n++] = {child.outRead.get(), POLLIN, 0};
    if (child.errRead) fds[n++] = {child.errRead.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      ReadPipe(pf, out, child, fds[k].fd == child.errRead.get(), got);
    }
  }
  EndOutput(pf, out, got);
  return got;
}

}  // namespace

// A failure's reason is the first line of its standard error, or its exit
// status. Not the last: text that a child copies from a name or a file
// could otherwise end its output with a reason of its own.
CommandResult WaitChild(pid_t pid, ChildOutput& got, const std::function<void()>& exited) {
  // Waited for without reaping first: until the note is taken back, the
  // exited child keeps its pid, so an ending signal never reaches another
  // process that the pid was given to.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  exited();
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR)
      return {.status = 1, .reason = std::string("lost the program: ") + std::strerror(errno)};
  }
  CommandResult result;
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  if (result.status != 0) {
    result.reason = got.firstLine;
    if (result.reason.empty()) result.reason = "exit status " + std::to_string(result.status);
  }
  result.errorLines = std::move(got.errorLines);
  result.moreErrorLines = got.moreErrorLines;
  return result;
}

CommandResult RunProgram(const CommandPlatform& pf, const std::string& program,
                         const std::vector<std::string>& words, const Output& out) {
  Child child;
  if (const int rc = StartProgram(pf, program, words, out, {}, child,
                                  [&pf](pid_t pid) { pf.childRunning(pid); });
      rc != 0) {
    if (rc == ENOENT) return Fail(out, kBadCommand);
    throw StartFailure(rc);
  }
  ChildOutput got = ReadChildOutput(pf, out, child);
  return WaitChild(child.pid, got, [&pf] { pf.childRunning(0); });
}

}  // namespace kx::command
