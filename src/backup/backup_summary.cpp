/*
 * Works out the closing log entries of a backup by looking at the disk again, not by using counts
 * kept during the run. The groups' folders and masks are first resolved to host folders, then the
 * board folders are walked and each regular file that no group takes is counted. One record
 * carries the takes, the excluded folders, the visited folders and the totals through the
 * recursion, so it must be filled before the first walk starts.
 */
#include "backup/backup_summary.h"

#include <sys/stat.h>

#include <vector>

#include "backup/archive_set.h"
#include "config/settings_file.h"
#include "console/clock.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx {
namespace {

// A count with thousands separated: 1,234,567.
std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: 1234567 gets one at i = 1 (six
    // left) and i = 4 (three left). The test on i keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Files(std::uint64_t n) { return Grouped(n) + (n == 1 ? " file" : " files"); }

// A DOS folder's host path, or nothing when it does not resolve.
std::string HostFolder(const Session& s, const std::string& dosFolder) {
  return s.pf.dos.LookUpHostPath(dosFolder.empty() ? "\\" : dosFolder).host;
}

// A folder a group reads, and the mask it takes there.
struct GroupTake {
  struct stat folder {};
  std::string mask;
};

struct Walk {
  std::vector<GroupTake> takes;
  std::vector<struct stat> left;  // folders left out, with what lies below them
  std::vector<struct stat> seen;  // folders walked, so that links walk none twice
  UncoveredFiles found;
};

bool Among(const std::vector<struct stat>& folders, const struct stat& st) {
  for (const auto& f : folders)
    if (posix::SameFile(f, st)) return true;
  return false;
}

// Folder and mask must both match, so a file in a subfolder of a group's folder counts as not
// taken even when its name fits the mask.
bool Taken(const Walk& w, const struct stat& folder, const std::string& name) {
  const std::string cp437 = Utf8ToCp437(name);
  for (const auto& t : w.takes)
    if (posix::SameFile(t.folder, folder) && MatchesDosPattern(t.mask, cp437)) return true;
  return false;
}

// Counts the files below `path` that no group takes.
void WalkFolder(Walk& w, const std::string& path, const struct stat& folder) {
  // Checked on entry, so a starting folder that is itself left out adds nothing, and a link back
  // to a parent folder ends the recursion.
  if (Among(w.left, folder) || Among(w.seen, folder)) return;
  w.seen.push_back(folder);
  std::vector<std::pair<std::string, struct stat>> below;
  posix::FolderEntries entries(path);
  for (const posix::FolderEntry& e : entries) {
    const std::string name(e.name);
    if (name.find(posix::kTempMark) != std::string::npos) continue;
    const std::string full = path + "/" + name;
    struct stat st {};
    // stat follows links, so a linked folder is walked as its target; an entry that cannot be
    // examined, such as a dangling link, is passed over.
    if (::stat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      below.emplace_back(full, st);
    } else if (S_ISREG(st.st_mode) && !Taken(w, folder, name)) {
      ++w.found.files;
      w.found.bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  for (const auto& [sub, st] : below) WalkFolder(w, sub, st);
}

}  // namespace

UncoveredFiles FindUncoveredFiles(Session& s, const std::string& backupDrive) {
  Walk w;
  const bool bypass = BypassCallerLogs(s.settings);
  for (const ArchiveSet& set : kArchiveSets) {
    // A bypassed caller log group adds no take, so its files are counted as being in no group.
    if (bypass && IsCallerLog(set)) continue;
    const GroupFolder g = FolderOf(s.settings, s.workDrive, set);
    GroupTake t;
    t.mask = g.mask;
    const std::string host = HostFolder(s, g.folder);
    if (!host.empty() && ::stat(host.c_str(), &t.folder) == 0) w.takes.push_back(t);
  }
  for (const std::string& dos : {std::string(1, s.workDrive) + ":\\KXSAVE", backupDrive + ":\\"}) {
    struct stat st {};
    const std::string host = HostFolder(s, dos);
    if (!host.empty() && ::stat(host.c_str(), &st) == 0) w.left.push_back(st);
  }
  // These folders may coincide or lie inside one another; the shared list of walked folders keeps
  // their files from being counted twice.
  for (const std::string* dir :
       {&s.settings.homeDir, &s.settings.workDir, &s.settings.displayDir}) {
    const std::string host = HostFolder(s, *dir);
    struct stat st {};
    if (!host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      WalkFolder(w, host, st);
  }
  return w.found;
}

void LogBackupSummary(Session& s, const std::string& backupDrive, const std::string& writeResults) {
  const UncoveredFiles left = FindUncoveredFiles(s, backupDrive);
  if (left.files > 0)
    LogLine(s, Files(left.files) + " of the board (" + Grouped(left.bytes) +
                   " bytes) are in no group and not in the backup " +
                   StampNow(s.pf.devices, s.settings.dateFormat));
  if (writeResults != "Y") return;
  std::uint64_t files = 0, bytes = 0, archives = 0;
  const bool bypass = BypassCallerLogs(s.settings);
  for (const ArchiveSet& set : kArchiveSets) {
    if (!(bypass && IsCallerLog(set))) {
      const GroupFolder g = FolderOf(s.settings, s.workDrive, set);
      for (const FoundFile& f : s.pf.dos.Find(g.folder + g.mask)) {
        ++files;
        bytes += f.size;
      }
    }
    // Outside the bypass test, so an archive still on the drive for a bypassed group is part of
    // the sum.
    for (const FoundFile& f : s.pf.dos.Find(backupDrive + ":\\" + set.archive)) archives += f.size;
  }
  LogLine(s, "Backup read " + Files(files) + " of " + Grouped(bytes) + " bytes; the archives on " +
                 backupDrive + ":\\ hold " + Grouped(archives) + " bytes");
}

}  // namespace kx
