// The board's folders as a backup meets them: a home, work or display
// folder of the configuration that is not there fails the run (its groups
// are passed over and their archives on the backup drive stay as they
// are), and a group that has vanished from a folder that is there is
// named when the backup drive still holds its archive from an earlier
// backup, which a restore would bring back.
#pragma once

#include <string>
#include <vector>

#include "backup/archive_set.h"
#include "config/session.h"

namespace kx {

// The folders of the configuration that are missing (or are no folder),
// each with the activity entry that names it, e.g.
// "Board folder C:\KX\WORK\ not found (/srv/bbs/KX/WORK); its groups are
// not backed up and their archives on D:\ are kept".
struct MissingFolder {
  std::string folder;  // as the groups read it: "C:\KX\WORK\"
  std::string entry;
};

// Looks at the folder of every group that reads a board folder, once per
// folder, in the table's order.
std::vector<MissingFolder> FindMissingFolders(Session& s, const std::string& backupDrive);

// Whether a group reads one of those folders.
bool ReadsMissingFolder(const Session& s, const ArchiveSet& set,
                        const std::vector<MissingFolder>& missing);

// Logs each missing folder's entry; returns how many (each a failure).
int LogMissingFolders(Session& s, const std::vector<MissingFolder>& missing);

// FULL: a group with no files whose archive is still on the backup drive
// gets its not-found entry (a warning), as INCREMENTAL gives every absent
// group.
void NoteVanishedGroup(Session& s, const ArchiveSet& set, const std::string& backupDrive);

}  // namespace kx
