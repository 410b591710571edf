// The DOS command interpreter: COPY and RENAME built in, redirection of
// standard output, and outside programs started without a shell.
#include "platform/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/run_error.h"

// Runs one DOS command line and reports how it ended. RunCommandLine splits the line, opens the
// target of a redirection, and then tries the built-in commands before it searches for a host
// program. The same Output is handed down to whichever one runs, so the choice between screen and
// file is made once, before anything prints. Bad arguments and file trouble come back as a status
// of 1 with the message shown, while a child process that cannot be set up throws RunError. Text
// for the screen is in code page 437, so names and program output are converted where they cross
// to or from the UTF-8 host.
extern char** environ;

namespace kx {
namespace {

// Shown both when the search finds no program and when the found one turns out to be missing at
// the start.
const char* const kBadCommand = "Bad command or file name";

// Closes a descriptor when it goes out of scope.
struct Fd {
  // -1 means that nothing is held. Copying is deleted because two owners would close the same
  // number twice, and the second close could hit a descriptor opened in between.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  // Closes what is held before taking f. Without an argument it closes early, which RunProgram
  // needs to end its side of a pipe.
  void Reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// A command line split into words, with standard output's redirection taken out.
struct ParsedLine {
  // words[0] is the command itself, and the rest are its arguments with their quotes removed.
  std::vector<std::string> words;
  // Unset leaves output on the screen. With several targets on one line the last one stays.
  std::optional<std::string> redirect;  // the target of > or >>
  bool append = false;
};

// Reads the line once, character by character. For example, copy a.txt "my dir" >>log gives the
// words copy, a.txt and my dir, the target log, and append set. Quotes may open inside a word, so
// a"b c"d is the one word ab cd, and a quote left open runs to the end of the line.
ParsedLine ParseLine(std::string_view line) {
  ParsedLine out;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  bool wantTarget = false;
  // Ends the current word and files it as a target or an argument. It tests inWord and not the
  // text, so that "" still counts as an empty argument.
  auto finish = [&] {
    if (!inWord) return;
    if (wantTarget) {
      out.redirect = word;
      wantTarget = false;
    } else {
      out.words.push_back(word);
    }
    word.clear();
    inWord = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      finish();
    } else if (c == '>') {
      finish();
      // Looks one character ahead to tell >> from >, then steps over the second sign so that it
      // does not start another redirection.
      out.append = i + 1 < line.size() && line[i + 1] == '>';
      if (out.append) ++i;
      wantTarget = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  finish();
  return out;
}

// The whole target has to match, so NUL.TXT is an ordinary file.
bool IsNulDevice(const std::string& target) {
  const std::string t = UpperAscii(target);
  return t == "NUL" || t == "NUL:" || t == "\\DEV\\NUL";
}

// Where standard output goes: the screen, nowhere, or a host file.
struct Output {
  Platform& pf;
  bool toScreen = true;
  // Borrowed from RunCommandLine, which keeps it open until the command has ended. Nothing here
  // closes it.
  int fd = -1;  // a file or /dev/null when not to the screen

  void Write(std::string_view text) const {
    if (toScreen) {
      pf.screen.WriteTeletype(text);
      return;
    }
    while (!text.empty()) {
      // A write may take just part of the text. If 60 of 100 bytes are accepted, the loop goes
      // round again with the other 40.
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk drops the output, as DOS would
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void Line(std::string_view text) const {
    Write(text);
    Write("\r\n");
  }
};

// The message goes where the command's output goes, so a redirected command writes it to the file.
// The caller also gets it as the reason.
CommandResult Fail(const Output& out, const std::string& message) {
  out.Line(message);
  return {1, message};
}

// Copies one host file onto a host destination through a temporary file
// beside it, so that a failed copy leaves an older destination intact.
// Returns an empty text, or the reason of the failure.
std::string CopyHostFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return CopyMessageFor(DosErrorForErrno(errno, ErrnoUse::Open));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return CopyMessageFor(DosErrorForErrno(errno));
  // The temporary file has to share the destination's folder, because a rename cannot cross file
  // systems. /d/x/a.txt gives the folder /d/x, and /a.txt gives /, which is dropped from the
  // temporary name to avoid a double slash.
  const auto slash = to.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
  std::string temp = (folder == "/" ? std::string() : folder) + "/.kxcopy-XXXXXX";
  // mkstemp writes the real name over the X characters in temp, so the later unlink and rename use
  // the file that was created.
  Fd outFd(::mkstemp(temp.data()));
  if (outFd.fd < 0) return CopyMessageFor(DosErrorForErrno(errno));
  // Takes the error as an argument because the close and the unlink may overwrite errno before the
  // message is made.
  auto abandon = [&](int err) {
    outFd.Reset();
    ::unlink(temp.c_str());
    return CopyMessageFor(DosErrorForErrno(err));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(outFd.fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(errno);
      done += w;
    }
  }
  // The copy keeps the source's permissions and date, as DOS keeps the date.
  ::fchmod(outFd.fd, st.st_mode & 07777);
  // The times are set after the last write, since a further write would move the modification
  // date. A failure to keep permissions or times does not fail the copy.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(outFd.fd, times);
  // The data is flushed before the rename, so that the destination's name is not moved onto
  // contents that could still fail to reach the disk.
  if (::fsync(outFd.fd) != 0) return abandon(errno);
  // The descriptor is taken out of outFd before closing. Otherwise a failing close would be
  // followed by a second one, from abandon or the destructor.
  const int fd = outFd.fd;
  outFd.fd = -1;
  if (::close(fd) != 0) return abandon(errno);
  // Replaces an older destination in one step. Up to this line the old file is untouched.
  if (::rename(temp.c_str(), to.c_str()) != 0) return abandon(errno);
  return {};
}

bool IsHostFolder(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares device and inode, so two spellings or links that lead to one file count as the same. A
// target that does not exist yet gives false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Expands the source pattern, decides whether the destination is a folder or a file name, then
// copies file by file. The first failure ends the command, and files copied before it stay and are
// counted.
CommandResult RunCopy(Platform& pf, const std::vector<std::string>& args, const Output& out) {
  std::vector<std::string> paths;
  for (const auto& a : args) {
    // Any argument of two or more characters that starts with a slash is taken as a switch and
    // ignored, so paths from the root need a backslash here.
    if (a.size() >= 2 && a[0] == '/') continue;  // /B, /V, /Y and the like
    paths.push_back(a);
  }
  if (paths.empty()) return Fail(out, "Required parameter missing");
  if (paths.size() > 2) return Fail(out, "Too many parameters");
  int copied = 0;
  // Every end of a copy shows how many files were copied, after the reason
  // of a failure.
  auto finish = [&](const std::string& failure) -> CommandResult {
    if (!failure.empty()) out.Line(failure);
    out.Line("        " + std::to_string(copied) + " file(s) copied");
    return {failure.empty() ? 0 : 1, failure};
  };
  // Find turns its failures into an empty list, so an unmapped drive also reads as a missing file.
  const auto sources = pf.dos.Find(paths[0]);
  if (sources.empty()) return finish("File not found - " + paths[0]);
  const std::string dest = paths.size() == 2 ? paths[1] : pf.dos.CurrentDirPath();

  // The destination is a folder when it names one (a drive, a trailing
  // backslash, or an existing folder); otherwise it is the new file.
  std::string destFolder;  // a DOS folder path, when copying into a folder
  const char lastChar = dest.empty() ? '\\' : dest.back();
  bool intoFolder = lastChar == '\\' || lastChar == '/' || (dest.size() == 2 && dest[1] == ':');
  if (!intoFolder) {
    // HostPath throws when the destination does not exist. That is the normal case for a new file
    // name, so it is not an error here.
    try {
      intoFolder = IsHostFolder(pf.dos.HostPath(dest, Lookup::Existing));
    } catch (const RunError&) {
      intoFolder = false;
    }
  }
  if (intoFolder) {
    destFolder = dest;
    if (destFolder.empty() || (destFolder.back() != '\\' && destFolder.back() != '/'))
      destFolder += '\\';
  } else if (sources.size() > 1) {
    return Fail(out, "Cannot copy multiple files onto one file");
  }

  for (const auto& src : sources) {
    std::string target;
    try {
      target = pf.dos.HostPath(intoFolder ? destFolder + src.name : dest, Lookup::NewName);
    } catch (const RunError& e) {
      return finish(CopyMessageFor(e.error));
    }
    // Has to come before the copy. COPY X.DAT with X.DAT in the current directory ends here, with
    // 0 file(s) copied.
    if (SameFile(src.hostPath, target)) return finish("File cannot be copied onto itself");
    const std::string failure = CopyHostFile(src.hostPath, target);
    if (!failure.empty()) return finish(failure);
    ++copied;
  }
  return finish({});
}

// Prints nothing on success. Drive failures keep their own message, and the other failures share
// one text.
CommandResult RunRename(Platform& pf, const std::vector<std::string>& args, const Output& out) {
  if (args.size() < 2) return Fail(out, "Required parameter missing");
  if (args.size() > 2) return Fail(out, "Too many parameters");
  try {
    pf.dos.Rename(args[0], args[1]);
  } catch (const RunError& e) {
    if (e.error == DosError::DeviceUnavailable || e.error == DosError::DiskNotReady ||
        e.error == DosError::DiskMediaError)
      return Fail(out, CopyMessageFor(e.error));
    return Fail(out, "Duplicate file name or file not found");
  }
  return {0, {}};
}

// An executable regular file in a folder whose name matches, case-insensitively
// and with or without .EXE or .COM; an exact match first.
std::optional<std::string> FindInFolder(const std::string& folder, const std::string& name) {
  // An empty folder would turn the name into a path at the host's root.
  if (folder.empty()) return std::nullopt;
  // Folders usually carry the execute permission too, so the test for a regular file is needed
  // beside access.
  auto usable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  const std::string hostName = Cp437NameToUtf8(name);
  const std::string exact = folder + "/" + hostName;
  if (usable(exact)) return exact;
  const std::string upper = UpperAscii(name);
  // A name without a dot may gain an extension: pkzip finds PKZIP.EXE or PKZIP.COM.
  const bool hasExtension = name.find('.') != std::string::npos;
  // "PKZIP.EXE" also finds a host program named "pkzip".
  const bool dosProgram = upper.ends_with(".EXE") || upper.ends_with(".COM");
  const std::string stem = dosProgram ? upper.substr(0, upper.size() - 4) : std::string();
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> matches;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    const std::string u = UpperAscii(Utf8ToCp437(entry));
    if (u == upper || (!hasExtension && (u == upper + ".EXE" || u == upper + ".COM")) ||
        (dosProgram && u == stem)) {
      matches.push_back(entry);
    }
  }
  ::closedir(d);
  // The order of readdir is unspecified, so sorting makes the choice repeatable. PKZIP.COM comes
  // before PKZIP.EXE.
  std::sort(matches.begin(), matches.end());
  for (const auto& m : matches) {
    const std::string path = folder + "/" + m;
    if (usable(path)) return path;
  }
  return std::nullopt;
}

// A name with a path is looked up in that one folder. A plain name is tried in the program's own
// folder, then the libexec folder beside it, then along PATH, and the first hit wins.
std::optional<std::string> FindProgram(Platform& pf, const std::string& name) {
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
      // An empty element of PATH stands for the current folder, so /bin::/opt gives /bin, . and
      // /opt.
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

// Our environment with the drive map, current drive and directories replaced.
std::vector<std::string> ChildEnvironment(const Dos& dos) {
  // Inherited drive entries are dropped before the present ones are added. With the same name
  // twice, the child could pick up the stale value.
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
  return env;
}

// The length of text without an incomplete UTF-8 sequence at its end, which
// waits for the rest of its bytes in the next read.
std::size_t CompleteUtf8Length(std::string_view text) {
  // Looks back for the last lead byte and compares the length it announces with the bytes present.
  // After "ab", the bytes E2 82 announce 3 but hold 2, so 2 is returned and both wait. Three
  // continuation bytes in a row end the search and the whole text passes, so malformed input is
  // not held back for good.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? text.size() - back : text.size();
  }
  return text.size();
}

// Works backwards from the end, trimming line ends and blanks. For "bad disk\r\n\r\n" the two last
// pieces trim to nothing and the third gives "bad disk".
std::string LastNonEmptyLine(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
      line.pop_back();
    if (!line.empty()) return line;
    end = start == 0 ? 0 : start - 1;
  }
  return {};
}

// Starts the program and waits for it, showing or discarding what it prints.
CommandResult RunProgram(Platform& pf, const std::string& program,
                         const std::vector<std::string>& words, const Output& out) {
  std::vector<std::string> args;
  args.push_back(program.substr(program.rfind('/') + 1));
  for (std::size_t i = 1; i < words.size(); ++i) args.push_back(Cp437NameToUtf8(words[i]));
  // These pointers lead into args, as those of envp lead into env. Neither vector may change until
  // the program has been started.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(pf.dos);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = pf.dos.CurrentHostDir();

  auto startFailure = [](int err) -> RunError {
    return RunError(
        err == ENOMEM || err == EAGAIN ? DosError::OutOfMemory : DosError::IllegalFunctionCall,
        std::string("cannot start a program: ") + std::strerror(err));
  };
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends themselves out of the child. The copies made on 1 and 2 do
  // not inherit the flag and stay open there.
  if (out.toScreen && ::pipe2(outPipe, O_CLOEXEC) != 0) throw startFailure(errno);
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  // The error pipe is made even when output is redirected, because the reason of a failure is
  // taken from it.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw startFailure(errno);
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads an immediate end of file and cannot take input meant for this program.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.toScreen ? outWrite.fd : out.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  // The change of folder happens in the child, so this process keeps its own working folder.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (rc == ENOENT) return Fail(out, kBadCommand);
    throw startFailure(rc);
  }
  // The parent's write ends have to be closed, or the reads below would never see end of file and
  // the loop would not finish.
  outWrite.Reset();
  errWrite.Reset();

  std::string errText;
  std::string outPending, errPending;  // incomplete UTF-8 held for the next read
  constexpr std::size_t kKeepErr = 1 << 16;
  char buf[4096];
  // Both pipes are watched together. Draining one first could hang, with the child blocked on the
  // other once that is full.
  while (outRead.fd >= 0 || errRead.fd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (outRead.fd >= 0) fds[n++] = {outRead.fd, POLLIN, 0};
    if (errRead.fd >= 0) fds[n++] = {errRead.fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      // Any event leads to a read, since a hang-up may come without POLLIN. The read then returns
      // 0 and the pipe is closed.
      const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      const bool isErr = fds[k].fd == errRead.fd;
      if (got <= 0) {
        (isErr ? errRead : outRead).Reset();
        continue;
      }
      const std::string_view chunk(buf, static_cast<std::size_t>(got));
      if (isErr) {
        errText.append(chunk);
        // Keeps the tail, because only the last line is wanted. Once the text passes 131072 bytes
        // it is cut to the last 65536.
        if (errText.size() > 2 * kKeepErr) errText.erase(0, errText.size() - kKeepErr);
      }
      if (out.toScreen) {
        // Each stream holds its own incomplete bytes, so a character split between reads is not
        // mixed with bytes of the other stream.
        std::string& pending = isErr ? errPending : outPending;
        pending.append(chunk);
        const std::size_t complete = CompleteUtf8Length(pending);
        pf.screen.WriteTeletype(Utf8ToCp437(std::string_view(pending).substr(0, complete)));
        pending.erase(0, complete);
        pf.devices.Present(pf.screen);
      }
    }
  }

  if (out.toScreen) {
    // Whatever is left never got its remaining bytes, and is shown as it stands.
    const std::string rest = Utf8ToCp437(outPending + errPending);
    if (!rest.empty()) pf.screen.WriteTeletype(rest);
  }

  int wstatus = 0;
  // The wait comes after the pipes are drained, since a child blocked on a full pipe would never
  // end. An interrupted wait is repeated.
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return {1, std::string("lost the program: ") + std::strerror(errno)};
  }
  CommandResult result;
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // Follows the shells' convention: a program ended by signal 9 gives 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  if (result.status != 0) {
    result.reason = Utf8ToCp437(LastNonEmptyLine(errText));
    if (result.reason.empty()) result.reason = "exit status " + std::to_string(result.status);
  }
  return result;
}

}  // namespace

CommandResult RunCommandLine(Platform& pf, std::string_view commandLine) {
  // Brings the display up to date before a command that may take long.
  pf.devices.Present(pf.screen);
  const ParsedLine line = ParseLine(commandLine);
  Output out{pf};
  Fd redirected;
  if (line.redirect) {
    out.toScreen = false;
    if (IsNulDevice(*line.redirect)) {
      redirected.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    } else {
      std::string host;
      try {
        host = pf.dos.HostPath(*line.redirect, Lookup::NewName);
      } catch (const RunError&) {
        // No target is open, so the message has to go to the screen.
        out.toScreen = true;
        return Fail(out, "File creation error");
      }
      // The target is created or emptied before the command runs, so a line with just a
      // redirection still makes the file.
      redirected.Reset(::open(
          host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (line.append ? O_APPEND : O_TRUNC), 0666));
    }
    if (redirected.fd < 0) {
      out.toScreen = true;
      return Fail(out, "File creation error");
    }
    out.fd = redirected.fd;
  }
  if (line.words.empty()) return {};

  // Upper case serves the comparison alone. The search gets the word as typed, because it prefers
  // an exact host name.
  const std::string verb = UpperAscii(line.words[0]);
  const std::vector<std::string> args(line.words.begin() + 1, line.words.end());
  CommandResult result;
  if (verb == "COPY") {
    result = RunCopy(pf, args, out);
  } else if (verb == "RENAME" || verb == "REN") {
    result = RunRename(pf, args, out);
  } else if (const auto program = FindProgram(pf, line.words[0])) {
    result = RunProgram(pf, *program, line.words, out);
  } else {
    result = Fail(out, kBadCommand);
  }
  // Built-in commands write to the screen without presenting it, so their text becomes visible
  // here.
  if (out.toScreen) pf.devices.Present(pf.screen);
  return result;
}

}  // namespace kx
