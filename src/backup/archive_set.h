// The sixteen file groups of a backup, as one constant table.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/os/dos.h"

namespace kx {

enum class Source { Root, Home, Work, Display };

struct ArchiveSet {
  int number;           // 1 to 16
  const char* archive;  // "AUTOEXEC.ZIP"
  Source source;
  const char* testMask;     // "\AUTOEXEC.BAT", "*.CLR"
  const char* commandMask;  // "*.CLR >NUL" (rows 1 and 2: the file itself)
  const char* fullLabel;    // "Compressing ... to "
  const char* incrementalLabel;
  const char* notFoundText;     // INCREMENTAL log text, a stamp follows
  const char* fullCommandName;  // the FULL form of the archive name; rows 1, 2: fixed command
  const char* fullFixedCommand = nullptr;  // rows 1 and 2
  int copyPosition;                        // 1 to 16
  const char* copyText;                    // "COPY \KXSAVE\kx-clr.ZIP "
  int fullEraseWidth;                      // the label blanked after the archiver, in characters
  int incrementalEraseWidth;
  bool fullRepaint;  // the frame redrawn before the group is compressed
  bool incrementalRepaint;
  bool fullClock;  // the clock redrawn before the group is compressed
  bool incrementalClock;
  bool copyClock;  // the clock redrawn before the archive is copied
};

extern const std::array<ArchiveSet, 16> kArchiveSets;

// The rows in copy order (copy position 1 to 16).
std::array<const ArchiveSet*, 16> CopyOrder();
// The directory setting of a row (empty for the root rows).
const std::string& SourceDir(const BackupSettings& settings, const ArchiveSet& set);
// Is the group present: at least one file matches source + test mask.
bool GroupPresent(const Dos& dos, const BackupSettings& settings, const ArchiveSet& set);
// The search behind GroupPresent with what it could not look into: a
// folder that cannot be searched (access denied, an I/O error, a link loop,
// a link not to be followed) and the matching links it does not follow.
// A presence test: it stops at the first file, so a present group's result
// holds that file alone.
SearchResult SearchGroup(const Dos& dos, const BackupSettings& settings, const ArchiveSet& set);
// A host path as an activity entry names it: code page 437, control
// characters escaped.
std::string LogHostPath(const std::string& hostPath);
// The activity entries naming a group's search problems, e.g.
// "Group KX-BBS.ZIP not searched: C:\KX\DISPLAY (/srv/kx/display): Access denied",
// host paths in code page 437 with control characters escaped.
std::vector<std::string> SearchProblemEntries(const ArchiveSet& set, const SearchResult& search);
// The folder a group reads (drive, folders) and the mask it reads there,
// for a DOS path such as "C:\KX\WORK\CALLERS.*".
struct GroupFolder {
  std::string folder;  // "C:\KX\WORK\"
  std::string mask;    // "CALLERS.*"
};
// The root rows read the root of the work drive.
GroupFolder FolderOf(const BackupSettings& settings, char workDrive, const ArchiveSet& set);
// Rows 12 and 13 are skipped when backupCallerLogs, in capitals, is "N".
bool BypassCallerLogs(const BackupSettings& settings);
// Whether a row is one of those two, the caller logs.
inline bool IsCallerLog(const ArchiveSet& set) { return set.number == 12 || set.number == 13; }

// The command lines of one row: PKZIP into \KXSAVE, PKZIP freshening the
// archive on the backup drive, and the COPY onto it.
std::string FullCommandFor(const BackupSettings& settings, const ArchiveSet& set);
std::string IncrementalCommandFor(const BackupSettings& settings, char workDrive,
                                  const ArchiveSet& set, const std::string& backupDrive);
std::string CopyCommandFor(const ArchiveSet& set, const std::string& backupDrive);

}  // namespace kx
