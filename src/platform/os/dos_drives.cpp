// DOS drives over host folders: the drive map, the current drive, free
// space and serial numbers.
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

#include "platform/os/cp437.h"
#include "platform/os/dos.h"
#include "platform/os/dos_paths.h"
#include "platform/os/run_error.h"

namespace kx {

using dospath::CheckDriveRoot;
using dospath::DriveIndex;
using dospath::IsWithin;
using dospath::JoinDos;
using dospath::JoinHost;
using dospath::Push;
using dospath::RealPath;
using dospath::SplitComponents;

namespace {

// An empty folder stays empty, which marks an unmapped drive. Otherwise the text is made absolute
// against the working folder and "." and ".." are folded without looking at links, so
// "/srv/x/../dos/" becomes "/srv/dos".
std::string NormalizeRoot(const std::string& folder) {
  if (folder.empty()) return folder;
  std::filesystem::path p(folder);
  std::error_code ec;
  if (p.is_relative()) {
    auto abs = std::filesystem::absolute(p, ec);
    if (!ec) p = abs;
  }
  // Normalizing keeps a trailing slash, and IsWithin expects the root to end just before one, so
  // it is stripped here; the size test keeps "/" itself.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Looks for three 16-bit factors whose product comes closest to freeBytes from below. For
// 1,000,000 bytes the result is 1 sector of 512 bytes and 1953 clusters, or 999,936 bytes; the 64
// left over stay, since each cluster size tried is a multiple of 512.
FreeSpaceRegisters FreeSpaceFor(std::uint64_t freeBytes, std::uint64_t totalBytes) {
  constexpr std::uint64_t kMax16 = 65535;
  FreeSpaceRegisters best{1, 0, 512, 0};
  std::uint64_t bestError = ~std::uint64_t{0};
  // The reported amount never exceeds the truth: clusters are counted down.
  for (std::uint64_t bps = 512; bps <= 32768; bps *= 2) {
    // Rounded-up division gives the fewest sectors per cluster at which the cluster count fits 16
    // bits. For 100,000,000 bytes and 512-byte sectors it is 3: 65104 clusters of 1536 bytes,
    // where 2 would need 97656 clusters.
    std::uint64_t spcMin = (freeBytes + kMax16 * bps - 1) / (kMax16 * bps);
    if (spcMin < 1) spcMin = 1;
    if (spcMin > kMax16) {
      // Even the largest clusters cannot count it all: the maximum product.
      const std::uint64_t product = kMax16 * kMax16 * bps;
      // Cannot wrap below zero: spcMin above kMax16 means that freeBytes exceeds this product.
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
      // The strict comparison keeps the first of equal results, so smaller sectors win, and then
      // fewer sectors per cluster.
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
  // The total is counted in the cluster size chosen for the free space. Taking the larger of the
  // two amounts keeps it from falling below the free clusters, even after the 16-bit cap.
  const std::uint64_t total = std::max(totalBytes, freeBytes) / cluster;
  best.totalClusters = static_cast<std::uint16_t>(std::min(total, kMax16));
  return best;
}

// Neither the folders nor the current drive are checked here; a missing root shows up when a
// method calls CheckDriveRoot.
Dos::Dos(std::array<std::string, 26> roots, char current) {
  for (std::size_t i = 0; i < roots.size(); ++i) roots_[i] = NormalizeRoot(roots[i]);
  for (auto& c : cwd_) c = "\\";
  current_ = UpperAscii(current);
}

// Roots come first, because the inherited drive is accepted only if it is mapped. Without a usable
// inherited drive, the current drive and directory are derived from the process's working folder.
Dos Dos::FromEnvironment() {
  Dos dos;
  for (int i = 0; i < 26; ++i) {
    const std::string name = std::string("KXVAULT_DRIVE_") + static_cast<char>('A' + i);
    const char* value = std::getenv(name.c_str());
    // Set but empty differs from unset: an empty value leaves the drive unmapped, C: included,
    // while an unset C: falls back to "/".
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
      // A drive without its variable keeps "\" as its directory.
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
    // getcwd reports a path with links resolved, so a root that is itself a link would not match
    // as spelt; its resolved form is tried too. RealPath gives an empty string for a root that
    // cannot be resolved, and that is skipped.
    for (const std::string& root : {dos.roots_[i], RealPath(dos.roots_[i])}) {
      if (root.empty() || !IsWithin(cwd, root)) continue;
      // The deepest root wins, and "/" counts as 0 so that any other match beats it. With C: on
      // "/" and D: on "/srv/dos", the folder "/srv/dos/GAMES" gives D: (length 8) and the
      // directory "\GAMES". On a tie the earlier letter stays.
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

// The static empty string keeps the returned reference valid for a character that is no drive
// letter; callers see it just like an unmapped drive.
const std::string& Dos::Root(char drive) const {
  static const std::string kNone;
  const int i = DriveIndex(drive);
  return i < 0 ? kNone : roots_[i];
}

bool Dos::IsMapped(char drive) const { return !Root(drive).empty(); }

void Dos::ChangeDrive(char drive) {
  const int i = DriveIndex(drive);
  if (i < 0) throw RunError(DosError::DeviceUnavailable, std::string("no drive ") + drive);
  // The check throws before current_ is assigned, so a failed change leaves the old drive current.
  CheckDriveRoot(roots_[i], static_cast<char>('A' + i));
  current_ = static_cast<char>('A' + i);
}

FreeSpaceRegisters Dos::FreeSpace(char drive) const {
  // Drive 0 stands for the current drive; other values are taken as letters.
  const int i = drive == 0 ? current_ - 'A' : DriveIndex(drive);
  if (i < 0) throw RunError(DosError::DeviceUnavailable, std::string("no drive ") + drive);
  CheckDriveRoot(roots_[i], static_cast<char>('A' + i));
  struct statvfs vs {};
  if (::statvfs(roots_[i].c_str(), &vs) != 0) ThrowErrno(errno, ErrnoUse::Path, roots_[i]);
  // statvfs counts blocks in f_frsize units; f_bsize serves only when that field is zero. f_bavail
  // below leaves out blocks reserved for privileged users.
  const std::uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  return FreeSpaceFor(std::uint64_t{vs.f_bavail} * unit, std::uint64_t{vs.f_blocks} * unit);
}

// Zero doubles as "no serial", so failures are returned rather than thrown.
std::uint32_t Dos::VolumeSerial(char drive) const {
  const std::string& root = Root(drive);
  if (root.empty()) return 0;
  // Only a drive with a formatted medium answers: a missing root (no
  // medium) or one that is not a folder (unformatted) has no serial, though
  // the host file system holding it has one.
  struct stat rootStat {};
  if (::stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) return 0;
  struct statfs fs {};
  if (::statfs(root.c_str(), &fs) != 0) return 0;
  std::uint32_t words[2];
  static_assert(sizeof words == sizeof fs.f_fsid);
  std::memcpy(words, &fs.f_fsid, sizeof words);
  // The second word's halves are swapped before mixing, so two equal words need not cancel out: 1
  // and 1 give 0x00010001 instead of 0.
  std::uint32_t serial = words[0] ^ ((words[1] << 16) | (words[1] >> 16));
  if (serial == 0) {
    // Some file systems give no id; the device number is as stable.
    const auto dev = static_cast<std::uint64_t>(rootStat.st_dev);
    serial = static_cast<std::uint32_t>(dev) ^ static_cast<std::uint32_t>(dev >> 32);
  }
  return serial;
}

// Writes the variables that FromEnvironment reads, so names and encoding must change in both
// places. Directories go out as UTF-8 and are turned back into code page 437 there.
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
    // Directories of unmapped drives are left out; the reader then starts them at "\".
    if (roots_[i].empty()) continue;
    env.push_back(std::string("KXVAULT_CWD_") + static_cast<char>('A' + i) + "=" +
                  Cp437NameToUtf8(cwd_[i]));
  }
  return env;
}

// Joins text only: the components keep the spelling held in cwd_ and are not looked up on disk.
// Root "/srv/dos" with "\WORK\OLD" gives "/srv/dos/WORK/OLD".
std::string Dos::CurrentHostDir() const {
  std::string host = roots_[current_ - 'A'];
  for (const auto& comp : SplitComponents(cwd_[current_ - 'A']))
    host = JoinHost(host, Cp437NameToUtf8(comp));
  return host;
}

}  // namespace kx
