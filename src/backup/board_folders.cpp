#include "backup/board_folders.h"

#include <algorithm>
#include <optional>

#include "config/settings_file.h"
#include "console/clock.h"
#include "platform/os/cp437.h"
#include "platform/os/run_error.h"
#include "platform/os/safe_text.h"
#include "programs/outside_programs.h"

namespace kx {
namespace {

// A folder path without the separator that ends it ("C:\KX\WORK\" gives
// "C:\KX\WORK"); a drive's root keeps it.
std::string WithoutEndSeparator(const std::string& folder) {
  if (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/') &&
      folder[folder.size() - 2] != ':')
    return folder.substr(0, folder.size() - 1);
  return folder;
}

// Where a missing folder would be on the host: its drive's host folder and
// the DOS path below it, or a note that the drive has none.
std::string IntendedHostPath(const Session& s, const std::string& folder) {
  const std::string full = s.pf.dos.FullDosPath(WithoutEndSeparator(folder));
  const char drive = full[0];
  const std::string& root = s.pf.dos.Root(drive);
  if (root.empty()) return std::string("drive ") + drive + ": is not mapped";
  std::string below = Cp437NameToUtf8(full.substr(2));
  std::replace(below.begin(), below.end(), '\\', '/');
  if (below == "/") return root;
  return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + below;
}

// Why a folder is not there, or nothing when it is. A path that names a
// file is no folder.
std::optional<std::string> WhyMissing(const Session& s, const std::string& folder,
                                      std::string& hostPath) {
  const std::string path = WithoutEndSeparator(folder);
  const HostPathLookup found = s.pf.dos.LookUpHostPath(path, Lookup::Existing);
  if (found) {
    hostPath = found.host;
  } else {
    // A folder that is there but cannot be reached (access denied, a link
    // not followed) is named by the group's search instead.
    switch (found.failure->error) {
      case DosError::FileNotFound:
      case DosError::PathNotFound:
      case DosError::DeviceUnavailable:
      case DosError::DiskNotReady:
      case DosError::DiskMediaError:
        hostPath = IntendedHostPath(s, folder);
        return "not found";
      default:
        return std::nullopt;
    }
  }
  // A search for the path itself finds only files.
  if (path.back() != ':' && path.back() != '\\' && s.pf.dos.Exists(path)) return "is not a folder";
  return std::nullopt;
}

}  // namespace

std::vector<MissingFolder> FindMissingFolders(Session& s, const std::string& backupDrive) {
  std::vector<MissingFolder> missing;
  std::vector<std::string> seen;
  for (const ArchiveSet& set : kArchiveSets) {
    if (set.source == Source::Root) continue;
    const std::string folder = FolderOf(s.settings, s.workDrive, set).folder;
    if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    std::string host;
    if (const auto why = WhyMissing(s, folder, host)) {
      missing.push_back({folder, "Board folder " + EscapedText(folder) + " " + *why + " (" +
                                     LogHostPath(host) +
                                     "); its groups are not backed up and their archives on " +
                                     DriveRoot(backupDrive) + " are kept"});
    }
  }
  return missing;
}

bool ReadsMissingFolder(const Session& s, const ArchiveSet& set,
                        const std::vector<MissingFolder>& missing) {
  if (set.source == Source::Root) return false;
  const std::string folder = FolderOf(s.settings, s.workDrive, set).folder;
  return std::any_of(missing.begin(), missing.end(),
                     [&folder](const MissingFolder& m) { return m.folder == folder; });
}

int LogMissingFolders(Session& s, const std::vector<MissingFolder>& missing) {
  for (const MissingFolder& m : missing) LogLine(s, m.entry);
  return static_cast<int>(missing.size());
}

void NoteVanishedGroup(Session& s, const ArchiveSet& set, const std::string& backupDrive) {
  if (s.pf.dos.Exists(DriveRoot(backupDrive) + set.archive))
    LogLine(s, set.notFoundText + StampNow(s.pf.devices, s.settings.dateFormat));
}

}  // namespace kx
