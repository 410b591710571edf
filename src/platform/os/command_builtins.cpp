// The interpreter's built-in commands COPY and RENAME.
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "platform/os/command_parts.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx::command {
namespace {

// COPY's temporaries share one name in each folder, ".kxcopy.kxtmp." and a
// slot number, so any COPY into the folder removes the temporaries of
// copies that were killed there (see posix::Replacement); the mark in it
// keeps them out of the archivers' folder scans.
constexpr std::string_view kCopyTempPrefix = ".kxcopy";

// Copies the rest of `in` to `out`: 0 or the errno.
int CopyBytes(int in, int out) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    std::size_t got = 0;
    if (const int err = posix::ReadSome(in, buf.data(), buf.size(), got); err != 0) return err;
    if (got == 0) return 0;
    if (const int err = posix::WriteAll(out, buf.data(), got); err != 0) return err;
  }
}

// Copies one host file onto a host destination through a temporary file
// beside it, so that a failed copy leaves an older destination intact.
// Returns an empty text, or the reason of the failure.
std::string CopyHostFile(const std::string& from, const std::string& to) {
  int openError = 0;
  const posix::Fd in(OpenHostRegular(from, O_RDONLY, 0, openError));
  if (!in) return CopyMessageFor(DosErrorForErrno(openError, ErrnoUse::Open));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return CopyMessageFor(DosErrorForErrno(errno));
  // The copy keeps the source's permissions and date, as DOS keeps the date,
  // but grants no group or other access that a file it replaces withheld
  // (a backup drive's archive made private stays private).
  mode_t mode = st.st_mode & 07777;
  if (struct stat old{}; ::stat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    mode = posix::NoMoreOpenThan(mode, old.st_mode & 07777);
  const posix::ReplaceOptions options{
      .tempPrefix = kCopyTempPrefix, .mode = mode, .sync = posix::Sync::File};
  const posix::ReplaceResult r = posix::ReplaceThroughTemp(to, options, [&](int out) {
    if (const int err = CopyBytes(in.get(), out); err != 0) return err;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    return 0;
  });
  return r.ok() ? std::string() : CopyMessageFor(DosErrorForErrno(r.error));
}

bool IsHostFolder(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

CommandResult RunCopy(const CommandPlatform& pf, const std::vector<std::string>& args,
                      const Output& out) {
  std::vector<std::string> paths;
  for (const auto& a : args) {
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
    return {.status = failure.empty() ? 0 : 1, .reason = failure};
  };
  const auto sources = pf.dos.Find(paths[0]);
  if (sources.empty()) return finish("File not found - " + paths[0]);
  const std::string dest = paths.size() == 2 ? paths[1] : pf.dos.CurrentDirPath();

  // The destination is a folder when it names one (a drive, a trailing
  // backslash, or an existing folder); otherwise it is the new file.
  std::string destFolder;  // a DOS folder path, when copying into a folder
  const char lastChar = dest.empty() ? '\\' : dest.back();
  bool intoFolder = lastChar == '\\' || lastChar == '/' || (dest.size() == 2 && dest[1] == ':');
  if (!intoFolder) {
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
    if (posix::SameFile(src.hostPath, target)) return finish("File cannot be copied onto itself");
    const std::string failure = CopyHostFile(src.hostPath, target);
    if (!failure.empty()) return finish(failure);
    ++copied;
  }
  return finish({});
}

CommandResult RunRename(const CommandPlatform& pf, const std::vector<std::string>& args,
                        const Output& out) {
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
  return {};
}

}  // namespace kx::command
