// The test that keeps a backup drive apart from the board's own files.
//
// A backup drive may not be the work folder \KXSAVE (its host folder) or a
// folder inside it: the deletion of the work archives would remove the
// backup. Nor may its root be a folder that a group of the archive set
// reads when an archive name on it matches that group's mask (D: mapped to
// C:\KX\WORK makes the callers.* group take D:\CALLERS.ZIP into the next
// backup). Folders are compared on disk (device and inode), so links and
// different spellings of one folder are seen through.
//
// The backup refuses such a drive before it writes anything; the
// configuration dialogue refuses it the same way. The dialogue's library
// lies below this one, so it cannot include this header: the frame, which
// sees both, hands it this function.
#pragma once

#include <optional>
#include <string>

#include "config/settings.h"
#include "platform/os/dos.h"

namespace kx {

// Why a backup drive overlaps the board.
struct DriveOverlap {
  // The error screen's line, e.g. "Backup drive D: overlaps the board's files!".
  std::string screenText;
  // The activity entry (without a stamp): what overlaps, naming the drive's
  // host folder and the board's host folder, in code page 437 with control
  // characters escaped.
  std::string logText;
};

// Whether the backup drive (a one-letter setting) on the DOS drives overlaps
// the board with the given settings (the three board folders and the
// caller-logs choice) and work drive. A drive that is unmapped, has no
// medium or is no folder does not overlap: those fail at its first access.
std::optional<DriveOverlap> FindDriveOverlap(const Dos& dos, char workDrive,
                                             const BackupSettings& settings,
                                             const std::string& backupDrive);

}  // namespace kx
