// The test that keeps a backup drive apart from the board's own files.
#include "backup/drive_overlap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/archive_set.h"
#include "platform/command.h"
#include "platform/dos.h"
#include "platform/posix.h"
#include "platform/run_error.h"

namespace kx {
namespace {

// A folder on disk: its descriptor (O_PATH) and identity.
struct DiskFolder {
  std::string host;
  posix::Fd fd;
  struct stat st {};
};

// The folder a DOS path names, or nothing when it cannot be examined.
std::optional<DiskFolder> FolderAt(const Dos& dos, const std::string& dosPath) {
  DiskFolder f;
  try {
    f.host = dos.HostPath(dosPath);
  } catch (const RunError&) {
    return std::nullopt;
  }
  f.fd.reset(OpenHostPath(f.host, O_PATH | O_DIRECTORY));
  if (!f.fd || ::fstat(f.fd.get(), &f.st) != 0) return std::nullopt;
  return f;
}

// How many folders up from `inner` `outer` is (0: the same folder), or
// nothing when `inner` does not lie in `outer`. Walks ".." on disk, so links
// and spellings of one folder do not hide it.
std::optional<int> DepthWithin(const DiskFolder& inner, const struct stat& outer) {
  posix::Fd fd(::dup(inner.fd.get()));
  struct stat st = inner.st;
  for (int depth = 0; fd; ++depth) {
    if (posix::SameFile(st, outer)) return depth;
    posix::Fd parent(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up {};
    if (!parent || ::fstat(parent.get(), &up) != 0 || posix::SameFile(up, st)) break;  // the top
    fd = std::move(parent);
    st = up;
  }
  return std::nullopt;
}

// The names the backup leaves in the root of its drive.
std::vector<std::string> NamesOnTheDrive() {
  std::vector<std::string> names{"KXVAULT.REF"};
  for (const ArchiveSet& set : kArchiveSets) names.emplace_back(set.archive);
  return names;
}

std::string Named(const std::string& dosPath, const std::string& host) {
  return EscapedText(dosPath) + " (" + LogHostPath(host) + ")";
}

// A group whose folder is the drive's root and whose mask takes one of the
// backup's own files, described; empty when there is none.
std::string GroupReadingTheRoot(const Session& s, const DiskFolder& root,
                                const std::string& driveRoot) {
  const bool bypass = BypassCallerLogs(s);
  for (const ArchiveSet& set : kArchiveSets) {
    if (bypass && (set.number == 12 || set.number == 13)) continue;
    const GroupFolder group = FolderOf(s, set);
    const auto folder = FolderAt(s.pf.dos, group.folder.empty() ? "." : group.folder);
    if (!folder || !posix::SameFile(folder->st, root.st)) continue;
    for (const std::string& name : NamesOnTheDrive()) {
      if (!MatchesDosPattern(group.mask, name)) continue;
      return " is the folder " + Named(group.folder, folder->host) + " that the group " +
             set.archive + " reads: its mask " + EscapedText(group.mask) + " would take " +
             driveRoot + name + " into the backup";
    }
  }
  return {};
}

}  // namespace

std::optional<DriveOverlap> FindDriveOverlap(const Session& s, const std::string& backupDrive) {
  if (backupDrive.size() != 1 || !s.pf.dos.IsMapped(backupDrive[0])) return std::nullopt;
  const std::string driveRoot = backupDrive + ":\\";
  const auto root = FolderAt(s.pf.dos, driveRoot);
  if (!root) return std::nullopt;
  const std::string drive = "Backup drive " + backupDrive + ": (" + LogHostPath(root->host) + ")";
  const DriveOverlap base{
      .screenText = "Backup drive " + backupDrive + ": overlaps the board's files!", .logText = {}};

  const std::string workDosPath = std::string(1, s.workDrive) + ":\\KXSAVE";
  if (const auto work = FolderAt(s.pf.dos, workDosPath)) {
    if (const auto depth = DepthWithin(*root, work->st)) {
      DriveOverlap o = base;
      o.logText = drive + (*depth == 0 ? " is the work folder " : " lies inside the work folder ") +
                  Named(workDosPath, work->host) + ", whose archives are deleted after each backup";
      return o;
    }
  }
  if (const std::string group = GroupReadingTheRoot(s, *root, driveRoot); !group.empty()) {
    DriveOverlap o = base;
    o.logText = drive + group;
    return o;
  }
  return std::nullopt;
}

}  // namespace kx
