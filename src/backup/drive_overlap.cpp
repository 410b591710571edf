// The test that keeps a backup drive apart from the board's own files.
#include "backup/drive_overlap.h"

#include "backup/archive_set.h"
#include "platform/os/command.h"
#include "platform/os/dos.h"

namespace kx {
namespace {

// The host folder a DOS path names, or nothing when it cannot be examined.
std::optional<std::string> FolderAt(const Dos& dos, const std::string& dosPath) {
  HostPathLookup found = dos.LookUpHostPath(dosPath);
  if (!found || !HostFolderDepthWithin(found.host, found.host)) return std::nullopt;
  return std::move(found.host);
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
std::string GroupReadingTheRoot(const Dos& dos, char workDrive, const BackupSettings& settings,
                                const std::string& root, const std::string& driveRoot) {
  const bool bypass = BypassCallerLogs(settings);
  for (const ArchiveSet& set : kArchiveSets) {
    if (bypass && IsCallerLog(set)) continue;
    const GroupFolder group = FolderOf(settings, workDrive, set);
    const auto folder = FolderAt(dos, group.folder.empty() ? "." : group.folder);
    if (!folder || HostFolderDepthWithin(*folder, root) != 0) continue;
    for (const std::string& name : NamesOnTheDrive()) {
      if (!MatchesDosPattern(group.mask, name)) continue;
      return " is the folder " + Named(group.folder, *folder) + " that the group " + set.archive +
             " reads: its mask " + EscapedText(group.mask) + " would take " + driveRoot + name +
             " into the backup";
    }
  }
  return {};
}

}  // namespace

std::optional<DriveOverlap> FindDriveOverlap(const Dos& dos, char workDrive,
                                             const BackupSettings& settings,
                                             const std::string& backupDrive) {
  if (backupDrive.size() != 1 || !dos.IsMapped(backupDrive[0])) return std::nullopt;
  const std::string driveRoot = backupDrive + ":\\";
  const auto root = FolderAt(dos, driveRoot);
  if (!root) return std::nullopt;
  const std::string drive = "Backup drive " + backupDrive + ": (" + LogHostPath(*root) + ")";
  const DriveOverlap base{
      .screenText = "Backup drive " + backupDrive + ": overlaps the board's files!", .logText = {}};

  const std::string workDosPath = std::string(1, workDrive) + ":\\KXSAVE";
  if (const auto work = FolderAt(dos, workDosPath)) {
    if (const auto depth = HostFolderDepthWithin(*root, *work)) {
      DriveOverlap o = base;
      o.logText = drive + (*depth == 0 ? " is the work folder " : " lies inside the work folder ") +
                  Named(workDosPath, *work) + ", whose archives are deleted after each backup";
      return o;
    }
  }
  if (const std::string group = GroupReadingTheRoot(dos, workDrive, settings, *root, driveRoot);
      !group.empty()) {
    DriveOverlap o = base;
    o.logText = drive + group;
    return o;
  }
  return std::nullopt;
}

}  // namespace kx
