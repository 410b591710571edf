// The outside programs a backup or restore starts through the command
// interpreter: their command lines, and the run of one line with a failure
// reported in the activity log.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/session.h"
#include "platform/os/child_notes.h"  // IsNoteLine and the notes read here
#include "platform/os/command.h"

namespace kx {

// The root of a drive named by its letter: "D" gives "D:\".
std::string DriveRoot(std::string_view drive);

// In the builders below, `lineEnd` is a group's mask together with the rest
// of the line, such as "*.CLR >NUL".

// PKZIP making a work archive from a group of files:
// "PKZIP -ex \KXSAVE\" + workName + " -P " + source + lineEnd.
std::string FullCommand(std::string_view workName, std::string_view source,
                        std::string_view lineEnd);
// What kxvault runs for a FULL line: the same line with "-l" and the
// group's archive on the backup drive inserted after "PKZIP", so that a
// file that cannot be read keeps its last good copy from that archive
// (pkzip's -lARCHIVE). The line shown and logged stays the one without.
std::string WithLastGoodCopies(std::string_view fullLine, std::string_view archiveOnMedium);
// PKZIP freshening an archive in the root of the backup drive:
// "PKZIP -ex -f X:\" + archive + " -P " + source + lineEnd.
std::string IncrementalCommand(std::string_view backupDrive, std::string_view archive,
                               std::string_view source, std::string_view lineEnd);
// COPY of a work archive into the root of the backup drive:
// copyText + "X:\ >NUL", where copyText is "COPY \KXSAVE\<name> ".
std::string CopyCommand(std::string_view copyText, std::string_view backupDrive);
// PKUNZIP extracting every archive in the root of the backup drive into the
// root of the work drive with the stored folders, overwriting, and writing
// nothing into the program's own folder \KXSAVE (an entry that would go
// there is refused, so an archive cannot replace KXVAULT.CFG and its log):
// "PKUNZIP -d -o -kW:\KXSAVE X:\*.ZIP W:\ >NUL".
std::string RestoreCommand(std::string_view backupDrive, char workDrive);
// The names of the sixteen archives of a backup set (kArchiveSets of the
// backup, in table order; a test holds the two alike).
inline constexpr std::array<std::string_view, 16> kArchiveSetNames = {
    "AUTOEXEC.ZIP", "CONFIG.ZIP",  "KX-CLR.ZIP",  "KX-BBS.ZIP",  "KX-QUE.ZIP",  "KX-REP.ZIP",
    "KX-RIP.ZIP",   "MAINSYS.ZIP", "MAINDAT.ZIP", "WORKDAT.ZIP", "WORKPTR.ZIP", "CALLERS.ZIP",
    "KXHEYSYS.ZIP", "KX-MNU.ZIP",  "KX-BAT.ZIP",  "KXWRKBAT.ZIP"};
// The line the restore runs: RestoreCommand with PKUNZIP told the set's
// names (-sAUTOEXEC.ZIP,CONFIG.ZIP,...), so that a file that another
// archive on the backup drive holds too (an older MAINOLD.ZIP, a
// lower-case twin maindat.zip) comes from the set, and between other
// archives from the newest entry. The activity log names the line as
// RestoreCommand gives it.
std::string RestoreRunLine(std::string_view backupDrive, char workDrive);

// The warning entry (without its stamp) for pkzip's note of files that a
// freshen leaves out, "pkzip: note: N files not in D:\\NAME.ZIP (freshen adds
// no files)" ("1 file" for one): "N new files of NAME.ZIP are not in the
// backup; a FULL backup adds them". Nothing for any other line.
std::optional<std::string> FreshenNoteEntry(std::string_view line);

// The first activity entry for a command that failed:
// "Command failed: <command line> - <reason>", where the reason is the first
// problem line the command wrote to standard error (notes aside), else the
// result's reason, else its exit status.
std::string CommandFailureText(const std::string& commandLine, const CommandResult& result);

// At most this many activity entries name the problems of one command; one
// more entry then counts the rest.
inline constexpr std::size_t kMaxProblemEntries = 50;

// The activity entries for a command that failed: the failure entry, then
// one entry per further problem line ("  <line>"), capped as above.
std::vector<std::string> CommandFailureEntries(const std::string& commandLine,
                                               const CommandResult& result);

// When a command failed, appends its failure entries to the activity log
// (whatever writeResults says). Returns the result.
CommandResult ReportCommand(Session& s, const std::string& commandLine, CommandResult result);

// Runs one command line; when it fails, appends its failure entries to the
// activity log (whatever writeResults says). The result also carries the
// error lines of a command that succeeded, for the callers that log notes.
CommandResult RunAndReport(Session& s, const std::string& commandLine);
// The same for a line run in a form of its own (runLine) while the log
// names commandLine.
CommandResult RunAndReport(Session& s, const std::string& commandLine, const std::string& runLine);

}  // namespace kx
