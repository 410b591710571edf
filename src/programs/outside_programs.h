// The outside programs a backup or restore starts through the command
// interpreter: their command lines, and the run of one line with a failure
// reported in the activity log.
#pragma once

#include <string>
#include <string_view>

#include "console/session.h"
#include "platform/command.h"

namespace kx {

// The root of a drive named by its letter: "D" gives "D:\".
std::string DriveRoot(std::string_view drive);

// In the builders below, `lineEnd` is a group's mask together with the rest
// of the line, such as "*.CLR >NUL".

// PKZIP making a work archive from a group of files:
// "PKZIP -ex \KXSAVE\" + workName + " -P " + source + lineEnd.
std::string FullCommand(std::string_view workName, std::string_view source,
                        std::string_view lineEnd);
// PKZIP freshening an archive in the root of the backup drive:
// "PKZIP -ex -f X:\" + archive + " -P " + source + lineEnd.
std::string IncrementalCommand(std::string_view backupDrive, std::string_view archive,
                               std::string_view source, std::string_view lineEnd);
// COPY of a work archive into the root of the backup drive:
// copyText + "X:\ >NUL", where copyText is "COPY \KXSAVE\<name> ".
std::string CopyCommand(std::string_view copyText, std::string_view backupDrive);
// PKUNZIP extracting every archive in the root of the backup drive into the
// root of the work drive with the stored folders, overwriting:
// "PKUNZIP -d -o X:\*.ZIP W:\ >NUL".
std::string RestoreCommand(std::string_view backupDrive, char workDrive);

// The activity entry for a command that failed:
// "Command failed: <command line> - <reason>".
std::string CommandFailureText(const std::string& commandLine, const CommandResult& result);
// Runs one command line; when it fails, appends its failure entry to the
// activity log (whatever writeResults says) and returns false.
bool RunAndReport(Session& s, const std::string& commandLine);

}  // namespace kx
