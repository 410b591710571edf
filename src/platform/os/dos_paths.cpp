// DOS path parsing and name lookup over host folders.
#include "platform/os/dos_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx {
namespace {

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Characters DOS refuses in a name: control codes, the redirection and
// quoting characters, and the drive colon.
bool IsValidNameChar(char c) {
  // Where char is signed, code page 437 letters from 128 up would be negative and fail the test
  // below; the cast keeps them valid.
  const auto u = static_cast<unsigned char>(c);
  if (u < 32) return false;
  return std::string_view("<>|\":").find(c) == std::string_view::npos;
}

// Matches one part (name or extension) by the DOS rules: '*' matches the rest,
// '?' one character or nothing at the end, others case-insensitively.
bool MatchPart(std::string_view pat, std::string_view name) {
  std::size_t i = 0;
  for (std::size_t p = 0; p < pat.size(); ++p) {
    const char pc = pat[p];
    // Whatever follows the star in the pattern is ignored, so "A*B" also matches "AXC".
    if (pc == '*') return true;
    if (pc == '?') {
      if (i < name.size()) ++i;
      continue;
    }
    if (i >= name.size() || UpperAscii(pc) != UpperAscii(name[i])) return false;
    ++i;
  }
  return i == name.size();
}

// Splits at the last dot, so "A.B.C" gives "A.B" and "C". Without a dot the extension is empty,
// which makes "README" and "README." equal for matching.
void SplitNameExt(std::string_view s, std::string_view& name, std::string_view& ext) {
  const auto dot = s.rfind('.');
  if (dot == std::string_view::npos) {
    name = s;
    ext = {};
  } else {
    name = s.substr(0, dot);
    ext = s.substr(dot + 1);
  }
}

}  // namespace

// Name and extension must both match. "*.*" therefore finds "README", as the second star accepts
// an empty extension, while "*" alone has an empty extension and finds only names without one.
bool MatchesDosPattern(std::string_view pattern, std::string_view name) {
  if (name == "." || name == "..") return false;
  std::string_view pn, pe, nn, ne;
  SplitNameExt(pattern, pn, pe);
  SplitNameExt(name, nn, ne);
  return MatchPart(pn, nn) && MatchPart(pe, ne);
}

namespace dospath {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A leading separator leaves no trace in the result: "\A//B\" and "A\B" both give A and B. A
// caller that cares whether the path was absolute must test that itself, as ParseDos does.
std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (IsSeparator(c)) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

void Push(std::vector<std::string>& parts, const std::string& comp) {
  if (comp == ".") return;
  if (comp == "..") {
    if (!parts.empty()) parts.pop_back();
    return;
  }
  parts.push_back(comp);
}

std::string JoinDos(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "\\" + p;
  return out.empty() ? "\\" : out;
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  // Keeps a root of "/" from producing a double slash.
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int DriveIndex(char drive) {
  const char d = UpperAscii(drive);
  return (d >= 'A' && d <= 'Z') ? d - 'A' : -1;
}

// realpath needs the whole path to exist, so a missing last name also gives the empty result.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// Compares text only, so both paths need the same normalized form and the root no trailing slash.
// The slash test keeps "/srv/dos2" out of "/srv/dos"; "/" is handled apart because no second slash
// follows it.
bool IsWithin(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// `whole` is the path as the user gave it and serves only the message.
void CheckName(const std::string& comp, bool allowWild, std::string_view whole) {
  bool ok = !comp.empty();
  for (char c : comp) ok = ok && IsValidNameChar(c);
  if (!allowWild && HasWildcard(comp)) ok = false;
  // Only "." and ".." may consist of dots alone.
  if (comp.find_first_not_of('.') == std::string::npos && comp != "." && comp != "..") ok = false;
  if (!ok) throw RunError(DosError::BadFileName, "bad file name: " + std::string(whole));
}

void CheckDriveRoot(const std::string& root, char letter) {
  const std::string name = std::string(1, letter) + ":";
  if (root.empty()) throw RunError(DosError::DeviceUnavailable, "drive " + name + " is not mapped");
  // O_PATH needs no read permission on the folder itself, and fstat then examines the very object
  // that was opened.
  const posix::Fd fd(OpenHostPath(root, O_PATH));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    // Saved at once, since building the message strings could change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      throw RunError(DosError::DiskNotReady, "drive " + name + ": " + root + " does not exist");
    throw WalkError(DosErrorForErrno(err, ErrnoUse::Path),
                    "drive " + name + " " + root + ": " + std::strerror(err), err, root,
                    HostReason(err), false);
  }
  if (!S_ISDIR(st.st_mode))
    throw RunError(DosError::DiskMediaError, "drive " + name + ": " + root + " is not a folder");
}

std::string HostReason(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "Access denied";
    case ELOOP:
      return "link loop";
    case ENAMETOOLONG:
      return "name too long";
    default:
      return posix::ErrorText(err);
  }
}

namespace {

// A WalkError for an errno met at `host`; ENOENT and ENOTDIR mean that
// nothing is there.
WalkError HostFailure(int err, const std::string& host, std::string_view whole, bool last) {
  // `last` tells whether the final component failed: a missing one is "file not found", a missing
  // one before it "path not found". `absent` travels along so that a search can treat this as an
  // empty result.
  const bool absent = err == ENOENT || err == ENOTDIR;
  const DosError error = absent ? (last ? DosError::FileNotFound : DosError::PathNotFound)
                                : DosErrorForErrno(err, last ? ErrnoUse::Open : ErrnoUse::Path);
  return WalkError(error, std::string(whole) + ": " + host + ": " + std::strerror(err), err, host,
                   HostReason(err), absent);
}

// A WalkError for a link that is not followed.
WalkError LinkFailure(DosError error, const std::string& host, std::string_view whole,
                      const std::string& reason) {
  // The errno is 0 and `absent` false, so a search reports the link instead of finding nothing.
  return WalkError(error, std::string(whole) + ": " + host + ": " + reason, 0, host, reason, false);
}

WalkError NotThere(bool last, const std::string& host, std::string_view whole) {
  // Filled in as ENOENT although no system call need have failed; a file standing where a folder
  // is needed ends here too.
  return WalkError(last ? DosError::FileNotFound : DosError::PathNotFound,
                   (last ? "file not found: " : "path not found: ") + std::string(whole), ENOENT,
                   host, "not found", true);
}

}  // namespace

std::optional<std::string> MatchEntryAt(int dirFd, const std::string& dirHost,
                                        const std::string& comp) {
  const std::string exact = Cp437NameToUtf8(comp);
  struct stat st {};
  // The exact spelling is tried first and saves listing the folder. Links are not followed, so a
  // dangling one still counts as an entry and is left for StepInto to judge.
  if (::fstatat(dirFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
  // An O_PATH descriptor cannot be listed, so the folder is opened again for reading through ".".
  const posix::Fd folder(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw HostFailure(errno, dirHost, dirHost, false);
  }
  posix::FolderEntries entries(folder);
  const std::string wanted = UpperAscii(comp);
  std::optional<std::string> found;
  for (const posix::FolderEntry& e : entries) {
    if (UpperAscii(Utf8ToCp437(e.name)) != wanted) continue;
    // Taking the smallest name makes the choice independent of listing order: with "Readme" and
    // "README" on disk, "readme" finds "README".
    if (!found || e.name < *found) found = std::string(e.name);
  }
  // Checked before the result is used, because a listing cut short could miss the entry or pick
  // the wrong one.
  if (entries.error() != 0) throw HostFailure(entries.error(), dirHost, dirHost, false);
  return found;
}

std::optional<std::string> MatchEntry(const std::string& dir, const std::string& comp) {
  const posix::Fd folder(OpenHostPath(dir, O_PATH | O_DIRECTORY));
  if (!folder) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw HostFailure(errno, dir, dir, false);
  }
  return MatchEntryAt(folder.get(), dir, comp);
}

// `current` must be a capital letter, since its distance from 'A' indexes cwd. If D: stands in
// "\WORK", then "D:SUB" gives WORK and SUB, "D:\SUB" only SUB, and "D:..\X" only X.
Parsed ParseDos(std::string_view path, char current, const std::array<std::string, 26>& cwd,
                bool allowWildLast) {
  Parsed out;
  std::string_view rest = path;
  if (path.size() >= 2 && path[1] == ':') {
    out.drive = DriveIndex(path[0]);
    if (out.drive < 0) throw RunError(DosError::BadFileName, "bad drive in " + std::string(path));
    rest = path.substr(2);
  } else {
    out.drive = current - 'A';
  }
  // No leading separator means relative to that drive's directory; a bare "D:" thus names the
  // directory itself.
  if (rest.empty() || !IsSeparator(rest[0])) {
    for (const auto& comp : SplitComponents(cwd[out.drive])) out.parts.push_back(comp);
  }
  const auto comps = SplitComponents(rest);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    // Each component is checked before ".." can remove it, so "A|B\..\C" is refused although its
    // result would be plain C. Wildcards pass only in the final component.
    CheckName(comps[i], allowWildLast && i + 1 == comps.size(), path);
    Push(out.parts, comps[i]);
  }
  return out;
}

namespace {

// One step of a walk: the entry `name` of the folder reached so far, links
// followed by the link rule. Fills `st` with what it leads to; returns the
// host path a new-name lookup writes to (the link's file for a link).
std::string StepInto(const Resolved& r, const std::string& name, bool last, Lookup lookup,
                     std::string_view whole, struct stat& st) {
  const std::string next = JoinHost(r.host, name);
  struct stat lst {};
  // The entry can vanish or become unreachable after MatchEntryAt named it, so this failure is
  // reported like any other.
  if (::fstatat(r.fd.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
    throw HostFailure(errno, next, whole, last);
  st = lst;
  if (!S_ISLNK(lst.st_mode)) return next;
  const bool writing = last && lookup == Lookup::NewName;
  // Judged on the link's own data, before the call below follows it, so a refused link's target is
  // not examined.
  if (!posix::TrustedLink(lst)) {
    throw LinkFailure(DosError::PermissionDenied, next, whole, "link owned by another user");
  }
  if (::fstatat(r.fd.get(), name.c_str(), &st, 0) != 0) {
    const int err = errno;
    // The entry itself was just seen, so ENOENT can only concern its target. For a write the error
    // is "permission denied", which a caller cannot mistake for a name that is free to create.
    if (err == ENOENT) {
      throw LinkFailure(writing ? DosError::PermissionDenied
                        : last  ? DosError::FileNotFound
                                : DosError::PathNotFound,
                        next, whole, "dangling link");
    }
    throw HostFailure(err, next, whole, last);
  }
  if (!writing) return next;
  const std::string target = RealPath(next);
  // If the target's path cannot be resolved, for instance because it is too long, the link's own
  // path is used.
  return target.empty() ? next : target;
}

}  // namespace

// Keeps r.fd, r.host and r.names in step, one component at a time. For "work\new.txt" under
// "/srv/dos" with only "Work" on disk, a new-name lookup ends with host "/srv/dos/Work/NEW.TXT",
// names Work and NEW.TXT, and no descriptor. With no components the result is the root itself.
Resolved ResolveParsed(const Parsed& p, const std::string& root, Lookup lookup,
                       std::string_view whole) {
  CheckDriveRoot(root, static_cast<char>('A' + p.drive));
  Resolved r;
  r.host = root;
  r.fd.reset(OpenHostPath(root, O_PATH | O_DIRECTORY));
  if (!r.fd) throw HostFailure(errno, root, whole, false);
  for (std::size_t i = 0; i < p.parts.size(); ++i) {
    const bool last = i + 1 == p.parts.size();
    const auto name = MatchEntryAt(r.fd.get(), r.host, p.parts[i]);
    if (!name) {
      if (last && lookup == Lookup::NewName) {
        // A new name is made in capitals, as DOS makes it, however the
        // command spelt it; an existing one (found above in any case) keeps
        // its spelling on disk.
        const std::string created = UpperAscii(p.parts[i]);
        r.host = JoinHost(r.host, Cp437NameToUtf8(created));
        r.names.push_back(created);
        // The descriptor still refers to the parent folder; kept, it would pass for the new file.
        r.fd.reset();
        return r;
      }
      throw NotThere(last, JoinHost(r.host, Cp437NameToUtf8(p.parts[i])), whole);
    }
    struct stat st {};
    const std::string host = StepInto(r, *name, last, lookup, whole, st);
    // A file in the middle of the path counts as a missing folder, so a search finds nothing
    // there.
    if (!last && !S_ISDIR(st.st_mode)) throw NotThere(false, host, whole);
    // Opened relative to the folder held in r.fd, which must stay open until this succeeds; only
    // then is it replaced. Links are followed, in line with what StepInto accepted.
    posix::Fd next(::openat(r.fd.get(), name->c_str(), O_PATH | O_CLOEXEC));
    if (!next) throw HostFailure(errno, host, whole, last);
    r.fd = std::move(next);
    r.host = host;
    // The name is the entry's own, even where r.host now points to a link's target.
    r.names.push_back(Utf8ToCp437(*name));
  }
  return r;
}

// Resolves a path that must name an existing folder: anything missing or
// not a folder is "path not found" (76).
Resolved ResolveFolder(const Parsed& p, const std::string& root, std::string_view whole) {
  Resolved r;
  try {
    r = ResolveParsed(p, root, Lookup::Existing, whole);
  } catch (const WalkError& e) {
    // Only the error number changes; errno, place, reason and `absent` are carried over, and other
    // failures pass through untouched.
    if (e.error != DosError::FileNotFound) throw;
    throw WalkError(DosError::PathNotFound, "path not found: " + std::string(whole), e.err, e.host,
                    e.reason, e.absent);
  }
  struct stat st {};
  // ResolveParsed requires folders only before the last component, so a path ending in a file is
  // caught here.
  if (::fstat(r.fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) throw NotThere(false, r.host, whole);
  return r;
}

namespace {

// Opens the folder `path` (O_PATH), in pieces shorter than PATH_MAX.
int OpenLongFolder(std::string_view path) {
  posix::Fd fd;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.size();
    if (end - at >= PATH_MAX) {
      // Cuts at the last slash that leaves the piece at most PATH_MAX - 1 characters, with room
      // for the terminating null. A single name too long for that offers no usable slash and
      // fails.
      end = path.rfind('/', at + PATH_MAX - 1);
      if (end == std::string_view::npos || end <= at) {
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const std::string piece(at == 0 && end == 0 ? "/" : path.substr(at, end - at));
    posix::Fd next(
        ::openat(fd ? fd.get() : AT_FDCWD, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return -1;
    // Replacing the descriptor closes the previous folder, so few are open however deep the path
    // is.
    fd = std::move(next);
    // Steps over the slash; a piece starting with one would be taken from the host's root instead
    // of the folder reached.
    at = end + 1;
  }
  return fd.release();
}

}  // namespace

}  // namespace dospath

int OpenHostPath(const std::string& path, int flags, mode_t mode) {
  // PATH_MAX includes the terminating null, so a path of exactly that length already needs the
  // piecewise route below.
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Only the parent is opened in pieces; the last name is then opened relative to it with the
  // caller's flags and mode. The caller owns the descriptor returned.
  const posix::Fd folder(dospath::OpenLongFolder(std::string_view(path).substr(0, slash)));
  if (!folder) return -1;
  return ::openat(folder.get(), path.c_str() + slash + 1, flags | O_CLOEXEC, mode);
}

int OpenHostRegular(const std::string& path, int flags, mode_t mode, int& err) {
  // Without O_NONBLOCK, opening a named pipe could wait for its other end before the file type is
  // even looked at.
  posix::Fd fd(OpenHostPath(path, flags | O_NONBLOCK, mode));
  err = posix::KeepIfRegular(fd);
  // Ownership passes to the caller only when `err` is 0; otherwise fd closes what it still holds.
  return err == 0 ? fd.release() : -1;
}

}  // namespace kx
