// The right medium on the backup drive.
//
// A USB disk that is not mounted leaves its empty mount point behind, and a
// backup would write the whole set onto the system disk. So the file system
// each backup found its drive on is remembered in \KXSAVE\KXVAULT.DEV (one
// line per drive letter: whether the drive's root lay on the work drive's
// file system, and its device). A drive whose root now lies on the work
// drive's file system, when the last backup found it on another, is taken as
// an unmounted medium and refused before anything is written. A first
// backup, and a drive that was always on the work drive's disk, go on.
//
// During the run the medium's device is watched: before each copy or
// freshen, a root that lies on another file system than at the start (the
// medium was unmounted or swapped) stops the writes to the drive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/session.h"

namespace kx {

// The program's own record of the file system of each backup drive.
inline constexpr const char* kMediumRecordName = "KXVAULT.DEV";

// Refuses a backup drive that seems to have no medium mounted: one activity
// entry naming its host folder, then RunError 68, whose trap shows the
// drive-missing screen. Otherwise remembers where the drive lies and
// returns. A drive that cannot be examined is passed on untouched: its first
// access fails as it always did.
void CheckBackupMedium(Session& s, const std::string& backupDrive);

// The medium the backup writes to, taken when a procedure starts.
struct MediumWatch {
  std::string drive;  // the drive letter
  std::string host;   // the host folder of its root; empty when it could not be examined
  std::uint64_t device = 0;
};
MediumWatch WatchMedium(const Session& s, const std::string& backupDrive);

// Whether the drive's root still lies on the medium of the watch (a watch
// that examined nothing always holds).
bool MediumUnchanged(const MediumWatch& watch);

// The activity entry of a medium that changed during the run: which
// archives (`reached`) went to the medium the run started on, and that no
// further one is written. `what` names the writes ("copied", "freshened").
void LogMediumChanged(Session& s, const MediumWatch& watch, const std::vector<std::string>& reached,
                      const char* what);

}  // namespace kx
