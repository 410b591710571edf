// The command lines of PKZIP, COPY and PKUNZIP, and their runs.
#include "programs/outside_programs.h"

#include "config/settings_file.h"

namespace kx {

std::string DriveRoot(std::string_view drive) { return std::string(drive) + ":\\"; }

std::string FullCommand(std::string_view workName, std::string_view source,
                        std::string_view lineEnd) {
  return "PKZIP -ex \\KXSAVE\\" + std::string(workName) + " -P " + std::string(source) +
         std::string(lineEnd);
}

std::string IncrementalCommand(std::string_view backupDrive, std::string_view archive,
                               std::string_view source, std::string_view lineEnd) {
  return "PKZIP -ex -f " + DriveRoot(backupDrive) + std::string(archive) + " -P " +
         std::string(source) + std::string(lineEnd);
}

std::string CopyCommand(std::string_view copyText, std::string_view backupDrive) {
  return std::string(copyText) + DriveRoot(backupDrive) + " >NUL";
}

std::string RestoreCommand(std::string_view backupDrive, char workDrive) {
  return "PKUNZIP -d -o " + DriveRoot(backupDrive) + "*.ZIP " +
         DriveRoot(std::string_view(&workDrive, 1)) + " >NUL";
}

std::string CommandFailureText(const std::string& commandLine, const CommandResult& result) {
  std::string reason = result.reason;
  if (reason.empty()) reason = "exit status " + std::to_string(result.status);
  return "Command failed: " + commandLine + " - " + reason;
}

bool RunAndReport(Session& s, const std::string& commandLine) {
  const CommandResult result = RunCommandLine(s.pf, commandLine);
  if (result.status == 0) return true;
  LogLine(s, CommandFailureText(commandLine, result));
  return false;
}

}  // namespace kx
