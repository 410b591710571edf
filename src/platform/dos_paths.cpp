// DOS path parsing and name lookup over host folders.
#include "platform/dos_paths.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/cp437.h"
#include "platform/posix.h"
#include "platform/run_error.h"

namespace kx {
namespace {

// Turns DOS path text into host paths and matches names against DOS patterns. ParseDos works on
// text: it picks the drive, puts that drive's current directory before a relative path, checks the
// names and folds the dots. ResolveParsed then walks the parts down from the drive's root, with
// MatchEntry finding the host's spelling at each level, and ResolveFolder adds the demand that the
// result is a folder. Parts and patterns are in code page 437 and host names in UTF-8. Failures
// are thrown as RunError with the DOS error that fits.
bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Characters DOS refuses in a name: control codes, the redirection and
// quoting characters, and the drive colon.
bool IsValidNameChar(char c) {
  // char may be signed, and without the cast the letters from 128 up would compare as negative and
  // be refused as control codes.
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
    if (pc == '*') return true;
    if (pc == '?') {
      if (i < name.size()) ++i;
      continue;
    }
    if (i >= name.size() || UpperAscii(pc) != UpperAscii(name[i])) return false;
    ++i;
  }
  // Characters left over mean no match, as for AB against ABC.
  return i == name.size();
}

void SplitNameExt(std::string_view s, std::string_view& name, std::string_view& ext) {
  // Splits at the last dot: A.B.TXT gives A.B and TXT.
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

bool MatchesDosPattern(std::string_view pattern, std::string_view name) {
  if (name == "." || name == "..") return false;
  std::string_view pn, pe, nn, ne;
  SplitNameExt(pattern, pn, pe);
  SplitNameExt(name, nn, ne);
  // Both parts have to match. *.* therefore matches README, whose extension is empty, while *
  // alone matches just names without an extension.
  return MatchPart(pn, nn) && MatchPart(pe, ne);
}

namespace dospath {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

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
    // At the root, .. has nothing to remove and stays there.
    if (!parts.empty()) parts.pop_back();
    return;
  }
  parts.push_back(comp);
}

// No parts means the root, \, and the parts A and B give \A\B without a trailing backslash.
std::string JoinDos(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "\\" + p;
  return out.empty() ? "\\" : out;
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int DriveIndex(char drive) {
  const char d = UpperAscii(drive);
  return (d >= 'A' && d <= 'Z') ? d - 'A' : -1;
}

// Returns an empty text when the path cannot be resolved, for example a link to nothing.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool IsWithin(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  // The character after the root has to be a slash, or /srv/c2 would count as lying within /srv/c.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// whole is the path as the user gave it and serves the message alone. An empty name is refused.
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
  // Tells three drive failures apart: no mapping, a host folder that is missing, and a host path
  // that is not a folder. The mapping is tested first because stat on an empty path would report a
  // missing folder.
  if (root.empty()) throw RunError(DosError::DeviceUnavailable, "drive " + name + " is not mapped");
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw RunError(DosError::DiskNotReady, "drive " + name + ": " + root + " does not exist");
    ThrowErrno(errno, ErrnoUse::Path, "drive " + name + " " + root);
  }
  if (!S_ISDIR(st.st_mode))
    throw RunError(DosError::DiskMediaError, "drive " + name + ": " + root + " is not a folder");
}

// The host name in `dir` for a code page 437 component: an exact match
// first, then the first case-insensitive match in host name order.
std::optional<std::string> MatchEntry(const std::string& dir, const std::string& comp) {
  const std::string exact = Cp437NameToUtf8(comp);
  struct stat st {};
  // An exact hit saves reading the whole folder. lstat also finds a link that leads nowhere, which
  // ResolveParsed judges later.
  if (::lstat(JoinHost(dir, exact).c_str(), &st) == 0) return exact;
  posix::FolderEntries entries(dir);
  if (entries.error() == EACCES || entries.error() == EPERM)
    ThrowErrno(entries.error(), ErrnoUse::Path, dir);
  const std::string wanted = UpperAscii(comp);
  std::optional<std::string> found;
  for (const posix::FolderEntry& e : entries) {
    if (UpperAscii(Utf8ToCp437(e.name)) != wanted) continue;
    // Folder order is unspecified, so the lowest name wins. For FILE, with File and file present,
    // it is File, since capitals sort first.
    if (!found || e.name < *found) found = std::string(e.name);
  }
  return found;
}

Parsed ParseDos(std::string_view path, char current, const std::array<std::string, 26>& cwd,
                bool allowWildLast) {
  // A path without a leading separator starts from its drive's current directory. With \WORK
  // current on D, D:X gives WORK and X, while D:\X gives X.
  Parsed out;
  std::string_view rest = path;
  if (path.size() >= 2 && path[1] == ':') {
    out.drive = DriveIndex(path[0]);
    if (out.drive < 0) throw RunError(DosError::BadFileName, "bad drive in " + std::string(path));
    rest = path.substr(2);
  } else {
    out.drive = current - 'A';
  }
  if (rest.empty() || !IsSeparator(rest[0])) {
    for (const auto& comp : SplitComponents(cwd[out.drive])) out.parts.push_back(comp);
  }
  const auto comps = SplitComponents(rest);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    // Wildcards may stand in the last component alone, and only if the caller allows them. The
    // check precedes the folding, so a bad name is refused even when a later .. would remove it.
    CheckName(comps[i], allowWildLast && i + 1 == comps.size(), path);
    Push(out.parts, comps[i]);
  }
  return out;
}

Resolved ResolveParsed(const Parsed& p, const std::string& root, Lookup lookup,
                       std::string_view whole) {
  CheckDriveRoot(root, static_cast<char>('A' + p.drive));
  Resolved r;
  r.host = root;
  std::string realRoot;  // computed when a symbolic link is met
  for (std::size_t i = 0; i < p.parts.size(); ++i) {
    const bool last = i + 1 == p.parts.size();
    // The lookup repeats at each level, because the host spelling of one folder is needed to
    // search the next.
    const auto name = MatchEntry(r.host, p.parts[i]);
    std::string next = name ? JoinHost(r.host, *name) : std::string();
    struct stat lst {};
    bool present = name && ::lstat(next.c_str(), &lst) == 0;
    if (present && S_ISLNK(lst.st_mode)) {
      // A link may not lead outside the drive's root; such a link, or one that
      // leads nowhere, counts as missing.
      if (realRoot.empty()) realRoot = RealPath(root);
      const std::string target = RealPath(next);
      if (target.empty() || !IsWithin(target, realRoot)) {
        // A caller with NewName may go on to create or write the file, which would then land
        // outside the drive. Otherwise the link is treated as missing.
        if (last && lookup == Lookup::NewName) {
          throw RunError(DosError::PermissionDenied, "refusing to write through the link " + next);
        }
        present = false;
      }
    }
    if (!present) {
      // The last part may be absent for NewName and is returned as written, but the folders above
      // it must exist.
      if (last && lookup == Lookup::NewName) {
        r.host = JoinHost(r.host, Cp437NameToUtf8(p.parts[i]));
        r.names.push_back(p.parts[i]);
        return r;
      }
      // For \A\B\C, a missing C is "file not found" and a missing A or B is "path not found".
      throw RunError(last ? DosError::FileNotFound : DosError::PathNotFound,
                     (last ? "file not found: " : "path not found: ") + std::string(whole));
    }
    if (!last) {
      struct stat st {};
      // stat follows links, so a link to a folder within the root can be walked through.
      if (::stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw RunError(DosError::PathNotFound, "path not found: " + std::string(whole));
      }
    }
    r.host = next;
    // Records the host's own spelling, so ChangeDir to games stores Games if the folder is called
    // that.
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
  } catch (const RunError& e) {
    // Drive and permission failures pass through unchanged.
    if (e.error == DosError::FileNotFound)
      throw RunError(DosError::PathNotFound, "path not found: " + std::string(whole));
    throw;
  }
  // ResolveParsed does not check what its last part is, so a plain file has to be refused here.
  struct stat st {};
  if (::stat(r.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw RunError(DosError::PathNotFound, "path not found: " + std::string(whole));
  }
  return r;
}

}  // namespace dospath
}  // namespace kx
