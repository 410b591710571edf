// DOS drives, directories and files over host folders.
#include "platform/dos.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/cp437.h"
#include "platform/run_error.h"

namespace kx {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Characters DOS refuses in a name: control codes, the redirection and
// quoting characters, and the drive colon.
bool IsValidNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 32) return false;
  return std::string_view("<>|\":").find(c) == std::string_view::npos;
}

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

// Applies "." and ".." to a list of components; ".." stays at the root.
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
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int DriveIndex(char drive) {
  const char d = UpperAscii(drive);
  return (d >= 'A' && d <= 'Z') ? d - 'A' : -1;
}

std::string NormalizeRoot(const std::string& folder) {
  if (folder.empty()) return folder;
  std::filesystem::path p(folder);
  std::error_code ec;
  if (p.is_relative()) {
    auto abs = std::filesystem::absolute(p, ec);
    if (!ec) p = abs;
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool IsWithin(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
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
  return i == name.size();
}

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

bool MatchesDosPattern(std::string_view pattern, std::string_view name) {
  if (name == "." || name == "..") return false;
  std::string_view pn, pe, nn, ne;
  SplitNameExt(pattern, pn, pe);
  SplitNameExt(name, nn, ne);
  return MatchPart(pn, nn) && MatchPart(pe, ne);
}

FreeSpaceRegisters FreeSpaceFor(std::uint64_t freeBytes, std::uint64_t totalBytes) {
  constexpr std::uint64_t kMax16 = 65535;
  FreeSpaceRegisters best{1, 0, 512, 0};
  std::uint64_t bestError = ~std::uint64_t{0};
  // The reported amount never exceeds the truth: clusters are counted down.
  for (std::uint64_t bps = 512; bps <= 32768; bps *= 2) {
    std::uint64_t spcMin = (freeBytes + kMax16 * bps - 1) / (kMax16 * bps);
    if (spcMin < 1) spcMin = 1;
    if (spcMin > kMax16) {
      // Even the largest clusters cannot count it all: the maximum product.
      const std::uint64_t product = kMax16 * kMax16 * bps;
      const std::uint64_t error = freeBytes - product;
      if (error < bestError) {
        bestError = error;
        best = {static_cast<std::uint16_t>(kMax16), static_cast<std::uint16_t>(kMax16),
                static_cast<std::uint16_t>(bps), 0};
      }
      continue;
    }
    for (std::uint64_t spc = spcMin; spc <= kMax16; ++spc) {
      const std::uint64_t cluster = spc * bps;
      const std::uint64_t clusters = std::min(freeBytes / cluster, kMax16);
      const std::uint64_t error = freeBytes - clusters * cluster;
      if (error < bestError) {
        bestError = error;
        best = {static_cast<std::uint16_t>(spc), static_cast<std::uint16_t>(clusters),
                static_cast<std::uint16_t>(bps), 0};
      }
      if (bestError == 0) break;
    }
    if (bestError == 0) break;
  }
  const std::uint64_t cluster =
      std::uint64_t{best.sectorsPerCluster} * std::uint64_t{best.bytesPerSector};
  const std::uint64_t total = std::max(totalBytes, freeBytes) / cluster;
  best.totalClusters = static_cast<std::uint16_t>(std::min(total, kMax16));
  return best;
}

// ---------------------------------------------------------------------------

namespace {

struct Parsed {
  int drive = 0;                   // 0 = A
  std::vector<std::string> parts;  // absolute, no . or ..
};

struct Resolved {
  std::string host;
  std::vector<std::string> names;  // the names found on disk, code page 437
};

void CheckName(const std::string& comp, bool allowWild, std::string_view whole) {
  bool ok = !comp.empty();
  for (char c : comp) ok = ok && IsValidNameChar(c);
  if (!allowWild && HasWildcard(comp)) ok = false;
  // Only "." and ".." may consist of dots alone.
  if (comp.find_first_not_of('.') == std::string::npos && comp != "." && comp != "..") ok = false;
  if (!ok) throw RunError(DosError::BadFileName, "bad file name: " + std::string(whole));
}

}  // namespace

Dos::Dos(std::array<std::string, 26> roots, char current) {
  for (std::size_t i = 0; i < roots.size(); ++i) roots_[i] = NormalizeRoot(roots[i]);
  for (auto& c : cwd_) c = "\\";
  current_ = UpperAscii(current);
}

Dos Dos::FromEnvironment() {
  Dos dos;
  for (int i = 0; i < 26; ++i) {
    const std::string name = std::string("KXVAULT_DRIVE_") + static_cast<char>('A' + i);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr) {
      dos.roots_[i] = NormalizeRoot(value);
    } else if (i == 'C' - 'A') {
      dos.roots_[i] = "/";
    }
    dos.cwd_[i] = "\\";
  }

  // A child of RunCommandLine inherits the current drive and directories.
  const char* inherited = std::getenv("KXVAULT_CURRENT_DRIVE");
  if (inherited != nullptr && DriveIndex(inherited[0]) >= 0 && dos.IsMapped(inherited[0])) {
    dos.current_ = UpperAscii(inherited[0]);
    for (int i = 0; i < 26; ++i) {
      const std::string name = std::string("KXVAULT_CWD_") + static_cast<char>('A' + i);
      const char* value = std::getenv(name.c_str());
      if (value == nullptr) continue;
      std::vector<std::string> parts;
      for (const auto& comp : SplitComponents(Utf8ToCp437(value))) Push(parts, comp);
      dos.cwd_[i] = JoinDos(parts);
    }
    return dos;
  }

  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    throw StartupError("kxvault: cannot read the working folder: " +
                       std::string(std::strerror(errno)));
  }
  const std::string cwd = buf;
  int bestDrive = -1;
  std::size_t bestLength = 0;
  std::string bestRoot;
  for (int i = 0; i < 26; ++i) {
    if (dos.roots_[i].empty()) continue;
    for (const std::string& root : {dos.roots_[i], RealPath(dos.roots_[i])}) {
      if (root.empty() || !IsWithin(cwd, root)) continue;
      const std::size_t length = root == "/" ? 0 : root.size();
      if (bestDrive < 0 || length > bestLength) {
        bestDrive = i;
        bestLength = length;
        bestRoot = root;
      }
    }
  }
  if (bestDrive < 0) {
    throw StartupError("kxvault: the working folder " + cwd +
                       " lies on no mapped drive; map one with KXVAULT_DRIVE_<letter>=FOLDER");
  }
  dos.current_ = static_cast<char>('A' + bestDrive);
  std::vector<std::string> parts;
  for (const auto& comp : SplitComponents(cwd.substr(bestLength))) {
    parts.push_back(Utf8ToCp437(comp));
  }
  dos.cwd_[bestDrive] = JoinDos(parts);
  return dos;
}

const std::string& Dos::Root(char drive) const {
  static const std::string kNone;
  const int i = DriveIndex(drive);
  return i < 0 ? kNone : roots_[i];
}

bool Dos::IsMapped(char drive) const { return !Root(drive).empty(); }

namespace {

// 68 unmapped, 71 root missing (no medium), 72 root not a folder (unformatted).
void CheckDriveRoot(const std::string& root, char letter) {
  const std::string name = std::string(1, letter) + ":";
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
  if (::lstat(JoinHost(dir, exact).c_str(), &st) == 0) return exact;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == EACCES || errno == EPERM) ThrowErrno(errno, ErrnoUse::Path, dir);
    return std::nullopt;
  }
  const std::string wanted = UpperAscii(comp);
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string host = e->d_name;
    if (host == "." || host == "..") continue;
    if (UpperAscii(Utf8ToCp437(host)) != wanted) continue;
    if (!found || host < *found) found = host;
  }
  ::closedir(d);
  return found;
}

}  // namespace

// Parses any DOS path form into a drive and absolute components.
static Parsed ParseDos(std::string_view path, char current, const std::array<std::string, 26>& cwd,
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
  if (rest.empty() || !IsSeparator(rest[0])) {
    for (const auto& comp : SplitComponents(cwd[out.drive])) out.parts.push_back(comp);
  }
  const auto comps = SplitComponents(rest);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    CheckName(comps[i], allowWildLast && i + 1 == comps.size(), path);
    Push(out.parts, comps[i]);
  }
  return out;
}

static Resolved ResolveParsed(const Parsed& p, const std::string& root, Lookup lookup,
                              std::string_view whole) {
  CheckDriveRoot(root, static_cast<char>('A' + p.drive));
  Resolved r;
  r.host = root;
  std::string realRoot;  // computed when a symbolic link is met
  for (std::size_t i = 0; i < p.parts.size(); ++i) {
    const bool last = i + 1 == p.parts.size();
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
        if (last && lookup == Lookup::NewName) {
          throw RunError(DosError::PermissionDenied, "refusing to write through the link " + next);
        }
        present = false;
      }
    }
    if (!present) {
      if (last && lookup == Lookup::NewName) {
        r.host = JoinHost(r.host, Cp437NameToUtf8(p.parts[i]));
        r.names.push_back(p.parts[i]);
        return r;
      }
      throw RunError(last ? DosError::FileNotFound : DosError::PathNotFound,
                     (last ? "file not found: " : "path not found: ") + std::string(whole));
    }
    if (!last) {
      struct stat st {};
      if (::stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw RunError(DosError::PathNotFound, "path not found: " + std::string(whole));
      }
    }
    r.host = next;
    r.names.push_back(Utf8ToCp437(*name));
  }
  return r;
}

// Resolves a path that must name an existing folder: anything missing or
// not a folder is "path not found" (76).
static Resolved ResolveFolder(const Parsed& p, const std::string& root, std::string_view whole) {
  Resolved r;
  try {
    r = ResolveParsed(p, root, Lookup::Existing, whole);
  } catch (const RunError& e) {
    if (e.error == DosError::FileNotFound)
      throw RunError(DosError::PathNotFound, "path not found: " + std::string(whole));
    throw;
  }
  struct stat st {};
  if (::stat(r.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw RunError(DosError::PathNotFound, "path not found: " + std::string(whole));
  }
  return r;
}

void Dos::ChangeDrive(char drive) {
  const int i = DriveIndex(drive);
  if (i < 0) throw RunError(DosError::DeviceUnavailable, std::string("no drive ") + drive);
  CheckDriveRoot(roots_[i], static_cast<char>('A' + i));
  current_ = static_cast<char>('A' + i);
}

void Dos::ChangeDir(std::string_view dosPath) {
  const Parsed p = ParseDos(dosPath, current_, cwd_, false);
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

std::string Dos::FullDosPath(std::string_view dosPath) const {
  const Parsed p = ParseDos(dosPath, current_, cwd_, true);
  return std::string(1, static_cast<char>('A' + p.drive)) + ":" + JoinDos(p.parts);
}

namespace {

// The files of a search, raising the drive and folder failures.
std::vector<FoundFile> FindOrRaise(const Parsed& p, const std::string& root,
                                   std::string_view whole) {
  std::vector<FoundFile> found;
  if (p.parts.empty()) return found;
  Parsed folder = p;
  const std::string pattern = folder.parts.back();
  folder.parts.pop_back();
  const Resolved dir = ResolveFolder(folder, root, whole);
  DIR* d = ::opendir(dir.host.c_str());
  if (d == nullptr) ThrowErrno(errno, ErrnoUse::Path, dir.host);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string host = e->d_name;
    if (MatchesDosPattern(pattern, Utf8ToCp437(host))) names.push_back(host);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string realRoot;
  const std::string dosFolder =
      std::string(1, static_cast<char>('A' + p.drive)) + ":" + JoinDos(dir.names);
  for (const auto& host : names) {
    const std::string full = JoinHost(dir.host, host);
    struct stat lst {
    }, st{};
    if (::lstat(full.c_str(), &lst) != 0 || ::stat(full.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (S_ISLNK(lst.st_mode)) {
      if (realRoot.empty()) realRoot = RealPath(root);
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
  try {
    const Parsed p = ParseDos(pattern, current_, cwd_, true);
    return FindOrRaise(p, roots_[p.drive], pattern);
  } catch (const RunError&) {
    return {};
  }
}

void Dos::MakeDir(std::string_view dosPath) {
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
  for (const auto& f : files) {
    if (::unlink(f.hostPath.c_str()) != 0) ThrowErrno(errno, ErrnoUse::Open, f.dosPath);
  }
}

// Two host names of one directory entry (as a rename under another letter
// case finds it); links are not followed.
static bool SameEntry(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void Dos::Rename(std::string_view from, std::string_view to) {
  const Parsed pf = ParseDos(from, current_, cwd_, false);
  const Resolved src = ResolveParsed(pf, roots_[pf.drive], Lookup::Existing, from);
  const std::string folder = src.host.substr(0, src.host.rfind('/') == 0 ? 1 : src.host.rfind('/'));
  std::string target;
  const bool bare = to.find_first_of("\\/:") == std::string_view::npos;
  if (bare) {
    CheckName(std::string(to), false, to);
    if (to == "." || to == "..")
      throw RunError(DosError::BadFileName, "bad file name: " + std::string(to));
    target = JoinHost(folder, Cp437NameToUtf8(to));
    const auto existing = MatchEntry(folder, std::string(to));
    if (existing && !SameEntry(src.host, JoinHost(folder, *existing))) {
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
      if (!SameEntry(src.host, target))
        throw RunError(DosError::PathFileAccessError, "file exists: " + std::string(to));
      // The same file under another case: take the name as written.
      target = target.substr(0, target.rfind('/') + 1) + Cp437NameToUtf8(pt.parts.back());
    }
  }
  if (::rename(src.host.c_str(), target.c_str()) != 0)
    ThrowErrno(errno, ErrnoUse::Open, std::string(from));
}

FreeSpaceRegisters Dos::FreeSpace(char drive) const {
  const int i = drive == 0 ? current_ - 'A' : DriveIndex(drive);
  if (i < 0) throw RunError(DosError::DeviceUnavailable, std::string("no drive ") + drive);
  CheckDriveRoot(roots_[i], static_cast<char>('A' + i));
  struct statvfs vs {};
  if (::statvfs(roots_[i].c_str(), &vs) != 0) ThrowErrno(errno, ErrnoUse::Path, roots_[i]);
  const std::uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  return FreeSpaceFor(std::uint64_t{vs.f_bavail} * unit, std::uint64_t{vs.f_blocks} * unit);
}

std::uint32_t Dos::VolumeSerial(char drive) const {
  const std::string& root = Root(drive);
  if (root.empty()) return 0;
  struct statfs fs {};
  if (::statfs(root.c_str(), &fs) != 0) return 0;
  std::uint32_t words[2];
  static_assert(sizeof words == sizeof fs.f_fsid);
  std::memcpy(words, &fs.f_fsid, sizeof words);
  std::uint32_t serial = words[0] ^ ((words[1] << 16) | (words[1] >> 16));
  if (serial == 0) {
    // Some file systems give no id; the device number is as stable.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return 0;
    const auto dev = static_cast<std::uint64_t>(st.st_dev);
    serial = static_cast<std::uint32_t>(dev) ^ static_cast<std::uint32_t>(dev >> 32);
  }
  return serial;
}

std::vector<std::string> Dos::ChildEnvironment() const {
  std::vector<std::string> env;
  for (int i = 0; i < 26; ++i) {
    const char letter = static_cast<char>('A' + i);
    // An unmapped C: is passed on as empty, since C: would otherwise be "/".
    if (!roots_[i].empty() || letter == 'C') {
      env.push_back(std::string("KXVAULT_DRIVE_") + letter + "=" + roots_[i]);
    }
  }
  env.push_back(std::string("KXVAULT_CURRENT_DRIVE=") + current_);
  for (int i = 0; i < 26; ++i) {
    if (roots_[i].empty()) continue;
    env.push_back(std::string("KXVAULT_CWD_") + static_cast<char>('A' + i) + "=" +
                  Cp437NameToUtf8(cwd_[i]));
  }
  return env;
}

std::string Dos::CurrentHostDir() const {
  std::string host = roots_[current_ - 'A'];
  for (const auto& comp : SplitComponents(cwd_[current_ - 'A']))
    host = JoinHost(host, Cp437NameToUtf8(comp));
  return host;
}

}  // namespace kx
