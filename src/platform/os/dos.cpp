// DOS folders and files over host folders: the current directory, path
// lookup, searches, and making, deleting and renaming.
#include "platform/os/dos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/cp437.h"
#include "platform/os/dos_paths.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx {

using dospath::CheckName;
using dospath::DriveIndex;
using dospath::HostReason;
using dospath::JoinDos;
using dospath::JoinHost;
using dospath::MatchEntry;
using dospath::Parsed;
using dospath::ParseDos;
using dospath::Resolved;
using dospath::ResolveFolder;
using dospath::ResolveParsed;
using dospath::WalkError;
using posix::TrustedLink;

void Dos::ChangeDir(std::string_view dosPath) {
  // A path with a drive letter changes that drive's directory only; the current drive stays as it
  // is.
  const Parsed p = ParseDos(dosPath, current_, cwd_, false);
  // The folder is resolved before the assignment, so a path that fails raises and leaves the old
  // directory in place. The names stored are those of the resolved folder.
  cwd_[p.drive] = JoinDos(ResolveFolder(p, roots_[p.drive], dosPath).names);
}

std::string Dos::CurrentDirPath(char drive) const {
  const int i = drive == 0 ? current_ - 'A' : DriveIndex(drive);
  if (i < 0) return {};
  return std::string(1, static_cast<char>('A' + i)) + ":" + cwd_[i];
}

std::string Dos::HostPath(std::string_view dosPath, Lookup lookup) const {
  const Parsed p = ParseDos(dosPath, current_, cwd_, false);
  return ResolveParsed(p, roots_[p.drive], lookup, dosPath).host;
}

HostPathLookup Dos::LookUpHostPath(std::string_view dosPath, Lookup lookup) const {
  try {
    // The two handlers differ in what they know: a WalkError brings its own errno, reason and
    // absent flag, while for a plain RunError the errno is 0 and absence is worked out from the
    // DOS error.
    return HostPathLookup{.host = HostPath(dosPath, lookup), .failure = std::nullopt};
  } catch (const WalkError& e) {
    return HostPathLookup{.host = {},
                          .failure = DosFailure{e.error, e.what(), e.err, e.absent, e.reason}};
  } catch (const RunError& e) {
    const bool absent = e.error == DosError::FileNotFound || e.error == DosError::PathNotFound;
    return HostPathLookup{.host = {}, .failure = DosFailure{e.error, e.what(), 0, absent, {}}};
  }
}

std::string Dos::FullDosPath(std::string_view dosPath) const {
  const Parsed p = ParseDos(dosPath, current_, cwd_, true);
  return std::string(1, static_cast<char>('A' + p.drive)) + ":" + JoinDos(p.parts);
}

namespace {

// The DOS form of a resolved folder: "C:\KX\WORK".
std::string DosFolder(int drive, const Resolved& dir) {
  return std::string(1, static_cast<char>('A' + drive)) + ":" + JoinDos(dir.names);
}

// Examines one matching entry of a listed folder: a file is found, a link
// not to be followed is a problem, anything else is passed over.
void TakeEntry(const Resolved& dir, const std::string& dosFolder, const std::string& host,
               SearchResult& out) {
  const std::string full = JoinHost(dir.host, host);
  const std::string name = Utf8ToCp437(host);
  // A drive's root already ends in a backslash: "C:\" takes the name directly, "C:\KX" needs one
  // put between.
  const std::string dosPath = dosFolder + (dosFolder.back() == '\\' ? "" : "\\") + name;
  struct stat lst {};
  // The entry is examined through the open folder, not through its full path, so the length of
  // that path does not matter. The link itself is looked at first, because its owner decides
  // whether it may be followed.
  if (::fstatat(dir.fd.get(), host.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone
  struct stat st = lst;
  if (S_ISLNK(lst.st_mode)) {
    if (!TrustedLink(lst)) {
      out.problems.push_back({dosPath, full, "link owned by another user", false});
      return;
    }
    if (::fstatat(dir.fd.get(), host.c_str(), &st, 0) != 0) {
      // Saved at once, since building the problem entry may change errno. The link was there a
      // moment ago, so ENOENT means that its target is missing.
      const int err = errno;
      out.problems.push_back({dosPath, full, err == ENOENT ? "dangling link" : HostReason(err)});
      return;
    }
  }
  // For a followed link st describes the target, so a link to a file is found with the target's
  // size and time, and a link to a folder is passed over.
  if (!S_ISREG(st.st_mode)) return;
  FoundFile f;
  f.name = name;
  f.dosPath = dosPath;
  f.hostPath = full;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.modified = st.st_mtime;
  out.files.push_back(std::move(f));
}

// The files of a search and the links it does not follow; a folder that
// cannot be reached or listed raises (a WalkError for a host failure).
SearchResult SearchOrRaise(const Parsed& p, const std::string& root, std::string_view whole,
                           SearchExtent extent = SearchExtent::All) {
  SearchResult out;
  // A bare root such as "C:\" has no last component to use as a pattern, so it matches nothing.
  if (p.parts.empty()) return out;
  // Splits the path into folder and pattern: for C:\KX\*.DAT the folder is KX and the pattern
  // *.DAT.
  Parsed folder = p;
  const std::string pattern = folder.parts.back();
  folder.parts.pop_back();
  const Resolved dir = ResolveFolder(folder, root, whole);
  // Opened relative to the resolved folder, so a path of any length works. A folder that may not
  // be read fails here.
  const posix::Fd listing(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) {
    const int err = errno;
    // The folder was reached but cannot be listed, so absent is false and Search reports a problem
    // instead of an empty result.
    throw WalkError(DosErrorForErrno(err, ErrnoUse::Path), dir.host + ": " + std::strerror(err),
                    err, dir.host, HostReason(err), false);
  }
  posix::FolderEntries entries(listing);
  const std::string dosFolder = DosFolder(p.drive, dir);
  std::vector<std::string> names;
  for (const posix::FolderEntry& e : entries) {
    if (!MatchesDosPattern(pattern, Utf8ToCp437(e.name))) continue;
    if (extent == SearchExtent::All) {
      // The host's own name is kept, because the code page 437 form can lose characters to '?' and
      // could not be used to open the entry again.
      names.emplace_back(e.name);
      continue;
    }
    // A presence test examines the matches in listing order and stops at
    // the first file: examining (stat) and sorting hundreds of matches is
    // most of a whole search's time.
    TakeEntry(dir, dosFolder, std::string(e.name), out);
    if (!out.files.empty()) {
      out.problems.clear();  // those met first depend on the listing order
      return out;
    }
  }
  // A listing that breaks off ends the loop just as a complete one does. Without this check a
  // partial list would pass for the whole folder.
  if (const int err = entries.error(); err != 0) {
    throw WalkError(DosErrorForErrno(err, ErrnoUse::Path), dir.host + ": " + std::strerror(err),
                    err, dir.host, HostReason(err), false);
  }
  // In a presence test names is empty, and its matches have already been examined in the loop.
  std::sort(names.begin(), names.end());
  for (const auto& host : names) TakeEntry(dir, dosFolder, host, out);
  // A presence test that found no file has examined every match; its
  // problems come in host name order, as those of a whole search.
  if (extent == SearchExtent::First) {
    std::sort(
        out.problems.begin(), out.problems.end(),
        [](const SearchProblem& a, const SearchProblem& b) { return a.hostPath < b.hostPath; });
  }
  return out;
}

}  // namespace

SearchResult Dos::Search(std::string_view pattern, SearchExtent extent) const {
  Parsed p;
  // Parsing has its own try block because the handlers further down need p to name the folder that
  // failed.
  try {
    p = ParseDos(pattern, current_, cwd_, true);
  } catch (const RunError&) {
    return {};  // a name DOS refuses matches nothing
  }
  try {
    return SearchOrRaise(p, roots_[p.drive], pattern, extent);
  } catch (const WalkError& e) {
    // A folder that is not there simply holds no files; other host failures become a problem that
    // covers the whole folder.
    if (e.absent) return {};
    Parsed folder = p;
    if (!folder.parts.empty()) folder.parts.pop_back();
    // The walk failed, so there are no resolved names; the folder is named from the parsed path
    // without its pattern.
    const std::string dosFolder =
        std::string(1, static_cast<char>('A' + p.drive)) + ":" + JoinDos(folder.parts);
    SearchResult out;
    out.problems.push_back({dosFolder, e.host, e.reason, true});
    return out;
  } catch (const RunError&) {
    return {};  // an unmapped drive, or one without its medium: nothing there
  }
}

std::vector<FoundFile> Dos::Find(std::string_view pattern) const { return Search(pattern).files; }

void Dos::MakeDir(std::string_view dosPath) {
  // NewName lets the last component be missing, but the folders above it must exist.
  const std::string host = HostPath(dosPath, Lookup::NewName);
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as an existing name.
  if (::lstat(host.c_str(), &st) == 0)
    throw RunError(DosError::PathFileAccessError, "already exists: " + std::string(dosPath));
  if (::mkdir(host.c_str(), 0777) != 0) ThrowErrno(errno, ErrnoUse::MakeDir, std::string(dosPath));
}

void Dos::SyncFolder(std::string_view dosPath) const {
  const Parsed p = ParseDos(dosPath, current_, cwd_, false);
  const Resolved dir = ResolveFolder(p, roots_[p.drive], dosPath);
  const posix::Fd fd(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) ThrowErrno(errno, ErrnoUse::Path, std::string(dosPath));
  // EINVAL is how fsync says that this kind of object cannot be synced, and it is accepted as
  // done.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) ThrowErrno(errno, ErrnoUse::Other, dir.host);
}

void Dos::Delete(std::string_view pattern) {
  const Parsed p = ParseDos(pattern, current_, cwd_, true);
  // Calls SearchOrRaise directly, so a missing folder raises here where Search would return
  // nothing. The list is complete before the first file is removed. Links that are not followed
  // land in the problems, which are dropped; if nothing else matched, the answer is "file not
  // found".
  const auto files = SearchOrRaise(p, roots_[p.drive], pattern).files;
  if (files.empty())
    throw RunError(DosError::FileNotFound, "file not found: " + std::string(pattern));
  for (const auto& f : files) {
    // Removes a link itself, not its target. The first failure ends the loop, and files deleted
    // before it stay deleted.
    if (::unlink(f.hostPath.c_str()) != 0) ThrowErrno(errno, ErrnoUse::Open, f.dosPath);
  }
}

void Dos::Rename(std::string_view from, std::string_view to) {
  const Parsed pf = ParseDos(from, current_, cwd_, false);
  const Resolved src = ResolveParsed(pf, roots_[pf.drive], Lookup::Existing, from);
  const std::string folder = posix::ParentFolder(src.host);
  std::string target;
  // A bare name stays in the source's folder, not in the current directory: C:\A\X renamed to Y
  // becomes C:\A\Y.
  const bool bare = to.find_first_of("\\/:") == std::string_view::npos;
  if (bare) {
    CheckName(std::string(to), false, to);
    if (to == "." || to == "..")
      throw RunError(DosError::BadFileName, "bad file name: " + std::string(to));
    target = JoinHost(folder, Cp437NameToUtf8(UpperAscii(to)));
    const auto existing = MatchEntry(folder, std::string(to));
    // An entry that matches in another case blocks the rename unless it is the source itself, so
    // "readme" can still become "README".
    if (existing && !posix::SameFile(src.host, JoinHost(folder, *existing), posix::Links::Keep)) {
      throw RunError(DosError::PathFileAccessError, "file exists: " + std::string(to));
    }
  } else {
    const Parsed pt = ParseDos(to, current_, cwd_, false);
    // Compares drive letters, not host file systems: two drives are refused even if their roots
    // lie on the same disk.
    if (pt.drive != pf.drive)
      throw RunError(DosError::NotSameDevice, "not the same drive: " + std::string(to));
    if (pt.parts.empty())
      throw RunError(DosError::PathFileAccessError,
                     "cannot rename onto a root: " + std::string(to));
    target = ResolveParsed(pt, roots_[pt.drive], Lookup::NewName, to).host;
    struct stat existing {};
    // For an existing entry the lookup gives the host's spelling. Renaming readme to C:\A\README
    // would then have readme as its target too and change nothing, so the last name is rebuilt in
    // capitals below.
    if (::lstat(target.c_str(), &existing) == 0) {
      if (!posix::SameFile(src.host, target, posix::Links::Keep))
        throw RunError(DosError::PathFileAccessError, "file exists: " + std::string(to));
      // The same file under another case: it takes the name in capitals.
      target =
          target.substr(0, target.rfind('/') + 1) + Cp437NameToUtf8(UpperAscii(pt.parts.back()));
    }
  }
  // The host's rename replaces an existing file without asking, which is why both branches look
  // for one first.
  if (::rename(src.host.c_str(), target.c_str()) != 0)
    ThrowErrno(errno, ErrnoUse::Open, std::string(from));
}

std::optional<int> HostFolderDepthWithin(const std::string& inner, const std::string& outer) {
  // O_PATH needs no read permission on the folders themselves, only the right to pass through
  // those on the way.
  posix::Fd fd(OpenHostPath(inner, O_PATH | O_DIRECTORY));
  posix::Fd top(OpenHostPath(outer, O_PATH | O_DIRECTORY));
  struct stat st {};
  struct stat target {};
  if (!fd || !top || ::fstat(fd.get(), &st) != 0 || ::fstat(top.get(), &target) != 0) return {};
  for (int depth = 0;; ++depth) {
    // Compared before climbing, so one and the same folder gives 0 and an outer folder of "/" is
    // still recognised. For /a/b/c within /a the walk meets c at 0, b at 1 and a at 2.
    if (posix::SameFile(st, target)) return depth;
    posix::Fd parent(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up {};
    // The host's root is its own parent.
    if (!parent || ::fstat(parent.get(), &up) != 0 || posix::SameFile(up, st)) return {};
    fd = std::move(parent);
    // st must keep describing the folder in fd, since the test for the host's root compares it
    // with the next parent.
    st = up;
  }
}

}  // namespace kx
