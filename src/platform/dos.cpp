// DOS folders and files over host folders: the current directory, path
// lookup, searches, and making, deleting and renaming.
#include "platform/dos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/cp437.h"
#include "platform/dos_paths.h"
#include "platform/posix.h"
#include "platform/run_error.h"

namespace kx {

using dospath::CheckName;
using dospath::DriveIndex;
using dospath::IsWithin;
using dospath::JoinDos;
using dospath::JoinHost;
using dospath::MatchEntry;
using dospath::Parsed;
using dospath::ParseDos;
using dospath::RealPath;
using dospath::Resolved;
using dospath::ResolveFolder;
using dospath::ResolveParsed;

// Carries out DOS folder and file operations on host folders. A path is first parsed against the
// current drive and that drive's current directory, then resolved below the drive's host root, and
// the host call comes last. The members current_, cwd_ and roots_ are shared by these methods, and
// ChangeDir stores a new directory after the folder has resolved, so a failed change keeps the old
// one. It sets the directory of the drive named in the path and leaves the current drive alone.
// Failures are thrown as RunError, except in Find, which returns an empty list.
void Dos::ChangeDir(std::string_view dosPath) {
  const Parsed p = ParseDos(dosPath, current_, cwd_, false);
  cwd_[p.drive] = JoinDos(ResolveFolder(p, roots_[p.drive], dosPath).names);
}

// A drive of 0 means the current one, and a character that is no letter gives an empty text.
std::string Dos::CurrentDirPath(char drive) const {
  const int i = drive == 0 ? current_ - 'A' : DriveIndex(drive);
  if (i < 0) return {};
  return std::string(1, static_cast<char>('A' + i)) + ":" + cwd_[i];
}

std::string Dos::HostPath(std::string_view dosPath, Lookup lookup) const {
  const Parsed p = ParseDos(dosPath, current_, cwd_, false);
  return ResolveParsed(p, roots_[p.drive], lookup, dosPath).host;
}

// Works on the text alone, so the path need not exist. With \DATA current on C, ..\X.TXT becomes
// C:\X.TXT. The last part may hold wildcards.
std::string Dos::FullDosPath(std::string_view dosPath) const {
  const Parsed p = ParseDos(dosPath, current_, cwd_, true);
  return std::string(1, static_cast<char>('A' + p.drive)) + ":" + JoinDos(p.parts);
}

namespace {

// The files of a search, raising the drive and folder failures.
std::vector<FoundFile> FindOrRaise(const Parsed& p, const std::string& root,
                                   std::string_view whole) {
  std::vector<FoundFile> found;
  // A bare root has no last part to serve as the pattern, so it finds nothing.
  if (p.parts.empty()) return found;
  Parsed folder = p;
  const std::string pattern = folder.parts.back();
  folder.parts.pop_back();
  const Resolved dir = ResolveFolder(folder, root, whole);
  posix::FolderEntries entries(dir.host);
  if (entries.error() != 0) ThrowErrno(entries.error(), ErrnoUse::Path, dir.host);
  std::vector<std::string> names;
  for (const posix::FolderEntry& e : entries) {
    // Matching uses the code page 437 form, but the host spelling is kept because the file has to
    // be opened by it.
    if (MatchesDosPattern(pattern, Utf8ToCp437(e.name))) names.emplace_back(e.name);
  }
  // Folder order is unspecified; sorting gives Find and Delete a repeatable order.
  std::sort(names.begin(), names.end());
  std::string realRoot;
  const std::string dosFolder =
      std::string(1, static_cast<char>('A' + p.drive)) + ":" + JoinDos(dir.names);
  for (const auto& host : names) {
    const std::string full = JoinHost(dir.host, host);
    struct stat lst {
    }, st{};
    // lstat tells whether the entry is a link, and stat describes what it leads to. An entry that
    // has vanished, or a link to nothing, is skipped.
    if (::lstat(full.c_str(), &lst) != 0 || ::stat(full.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (S_ISLNK(lst.st_mode)) {
      if (realRoot.empty()) realRoot = RealPath(root);
      // A link counts when its target lies within the drive's root, the same rule that
      // ResolveParsed applies.
      if (!IsWithin(RealPath(full), realRoot)) continue;
    }
    FoundFile f;
    f.name = Utf8ToCp437(host);
    f.dosPath = dosFolder + (dosFolder.back() == '\\' ? "" : "\\") + f.name;
    f.hostPath = full;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.modified = st.st_mtime;
    found.push_back(std::move(f));
  }
  return found;
}

}  // namespace

std::vector<FoundFile> Dos::Find(std::string_view pattern) const {
  // Callers cannot tell a bad path from no match. Delete uses FindOrRaise directly so that it can
  // report the difference.
  try {
    const Parsed p = ParseDos(pattern, current_, cwd_, true);
    return FindOrRaise(p, roots_[p.drive], pattern);
  } catch (const RunError&) {
    return {};
  }
}

void Dos::MakeDir(std::string_view dosPath) {
  // NewName also accepts a name that exists, so the check below is what refuses it.
  const std::string host = HostPath(dosPath, Lookup::NewName);
  struct stat st {};
  if (::lstat(host.c_str(), &st) == 0)
    throw RunError(DosError::PathFileAccessError, "already exists: " + std::string(dosPath));
  if (::mkdir(host.c_str(), 0777) != 0) ThrowErrno(errno, ErrnoUse::MakeDir, std::string(dosPath));
}

void Dos::Delete(std::string_view pattern) {
  const Parsed p = ParseDos(pattern, current_, cwd_, true);
  const auto files = FindOrRaise(p, roots_[p.drive], pattern);
  if (files.empty())
    throw RunError(DosError::FileNotFound, "file not found: " + std::string(pattern));
  // Files go in name order and the first failure stops the loop, leaving the earlier ones deleted.
  // For a link, unlink removes the link and not its target.
  for (const auto& f : files) {
    if (::unlink(f.hostPath.c_str()) != 0) ThrowErrno(errno, ErrnoUse::Open, f.dosPath);
  }
}

void Dos::Rename(std::string_view from, std::string_view to) {
  const Parsed pf = ParseDos(from, current_, cwd_, false);
  const Resolved src = ResolveParsed(pf, roots_[pf.drive], Lookup::Existing, from);
  const std::string folder = posix::ParentFolder(src.host);
  std::string target;
  // A bare new name stays in the source's folder, whatever the current directory is: C:\A\X
  // renamed to Y becomes C:\A\Y.
  const bool bare = to.find_first_of("\\/:") == std::string_view::npos;
  if (bare) {
    CheckName(std::string(to), false, to);
    if (to == "." || to == "..")
      throw RunError(DosError::BadFileName, "bad file name: " + std::string(to));
    target = JoinHost(folder, Cp437NameToUtf8(to));
    const auto existing = MatchEntry(folder, std::string(to));
    // A match that is the source itself is let through, so that x.txt can be renamed to X.TXT.
    if (existing && !posix::SameFile(src.host, JoinHost(folder, *existing), posix::Links::Keep)) {
      throw RunError(DosError::PathFileAccessError, "file exists: " + std::string(to));
    }
  } else {
    const Parsed pt = ParseDos(to, current_, cwd_, false);
    if (pt.drive != pf.drive)
      throw RunError(DosError::NotSameDevice, "not the same drive: " + std::string(to));
    if (pt.parts.empty())
      throw RunError(DosError::PathFileAccessError,
                     "cannot rename onto a root: " + std::string(to));
    target = ResolveParsed(pt, roots_[pt.drive], Lookup::NewName, to).host;
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) {
      if (!posix::SameFile(src.host, target, posix::Links::Keep))
        throw RunError(DosError::PathFileAccessError, "file exists: " + std::string(to));
      // The same file under another case: take the name as written.
      target = target.substr(0, target.rfind('/') + 1) + Cp437NameToUtf8(pt.parts.back());
    }
  }
  // The host call would silently replace an existing file, so both branches have to rule that out
  // first.
  if (::rename(src.host.c_str(), target.c_str()) != 0)
    ThrowErrno(errno, ErrnoUse::Open, std::string(from));
}

}  // namespace kx
