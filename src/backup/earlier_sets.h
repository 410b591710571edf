// Earlier sets on the backup drive.
//
// Before a backup replaces (FULL) or freshens (INCREMENTAL) the archives in
// the root of the backup drive, the set standing there (the sixteen
// archives and KXVAULT.REF) is kept in a folder of its own in that root,
// named after the night the set was made: the local date of its newest
// archive as YYYYMMDD with the extension .KXV ("20240306.KXV"), so that the
// names sort by time. One folder per night: a second backup of one night
// replaces that night's folder with the later set. Each folder is a complete
// backup-drive root: mapped as the backup drive, a restore brings that night
// back. A restore of the drive itself extracts only the archives in its
// root, never those in these folders.
//
// The archives are hard links to the ones in the root (an unchanged archive
// costs no space, since the copies and pkzip replace files by renaming);
// where the file system has no hard links they are copies. KXVAULT.REF is
// always a copy, since a FULL backup rewrites it in place.
//
// KXVAULT_KEEP=N sets how many earlier sets are kept (default 7; 0 keeps
// none); diskette drives A: and B: keep none. The oldest go first.
//
// Space: the need of the night is computed before anything on the drive is
// replaced. When it does not fit, the oldest earlier sets are removed (the
// set being kept tonight last), one activity entry each; when even without
// them it does not fit, nothing is removed and the backup is refused: an
// activity entry with the bytes needed and free, then RunError 61, whose
// trap shows the diskette-full screen.
#pragma once

#include <string>

#include "config/session.h"

namespace kx {

// The folder an earlier set is made in until it is complete.
inline constexpr const char* kNewSetFolder = "KXSET.TMP";

// Before the copies of FULL: the work archives in the current folder
// (\KXSAVE) are the set about to replace the one on the drive.
void KeepEarlierSetBeforeCopies(Session& s, const std::string& backupDrive);
// Before the freshening of INCREMENTAL: each archive on the drive is
// written anew beside the old one.
void KeepEarlierSetBeforeFreshen(Session& s, const std::string& backupDrive);

}  // namespace kx
