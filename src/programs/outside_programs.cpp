// The command lines of PKZIP, COPY and PKUNZIP, and their runs.
#include "programs/outside_programs.h"

#include <algorithm>

#include "config/settings_file.h"
#include "platform/os/safe_text.h"

namespace kx {

std::string DriveRoot(std::string_view drive) { return std::string(drive) + ":\\"; }

// The source and lineEnd are joined with nothing between them, so source has to bring its own
// closing backslash: "C:\KX\" and "*.CLR >NUL" give "C:\KX\*.CLR >NUL".
std::string FullCommand(std::string_view workName, std::string_view source,
                        std::string_view lineEnd) {
  return "PKZIP -ex \\KXSAVE\\" + std::string(workName) + " -P " + std::string(source) +
         std::string(lineEnd);
}

std::string WithLastGoodCopies(std::string_view fullLine, std::string_view archiveOnMedium) {
  // The trailing space belongs to the match and is kept in front of the new option: "PKZIP -ex
  // \KXSAVE\A.ZIP" with "D:\A.ZIP" becomes "PKZIP -lD:\A.ZIP -ex \KXSAVE\A.ZIP". A line that
  // starts otherwise comes back unchanged.
  constexpr std::string_view kProgram = "PKZIP ";
  if (!fullLine.starts_with(kProgram)) return std::string(fullLine);
  return std::string(kProgram) + "-l" + std::string(archiveOnMedium) + " " +
         std::string(fullLine.substr(kProgram.size()));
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
  const std::string workRoot = DriveRoot(std::string_view(&workDrive, 1));
  return "PKUNZIP -d -o -k" + workRoot + "KXSAVE " + DriveRoot(backupDrive) + "*.ZIP " + workRoot +
         " >NUL";
}

std::string RestoreRunLine(std::string_view backupDrive, char workDrive) {
  std::string names;
  for (std::string_view name : kArchiveSetNames)
    names += (names.empty() ? "" : ",") + std::string(name);
  std::string line = RestoreCommand(backupDrive, workDrive);
  // Only the length of this text is used, as the offset (14) where -s goes in, just before -k. It
  // must stay equal to the start of what RestoreCommand builds; a change to the options there has
  // to be made here too, or the names land inside another option.
  const std::string options = "PKUNZIP -d -o ";
  return line.insert(options.size(), "-s" + names + " ");
}

std::optional<std::string> FreshenNoteEntry(std::string_view line) {
  const std::optional<FreshenNoteParts> note = ParseFreshenNote(line);
  if (!note) return std::nullopt;
  const std::string& count = note->count;
  const bool one = count == "1";
  // Cutting after the last backslash or colon makes both D:\MAINDAT.ZIP and D:MAINDAT.ZIP give
  // MAINDAT.ZIP. A path that ends in a separator leaves an empty name and yields no entry.
  const std::size_t cut = note->archive.find_last_of("\\:");
  const std::string archive =
      cut == std::string::npos ? note->archive : note->archive.substr(cut + 1);
  if (archive.empty()) return std::nullopt;
  return count + (one ? " new file of " : " new files of ") + archive +
         (one ? " is not in the backup; a FULL backup adds it"
              : " are not in the backup; a FULL backup adds them");
}

namespace {

// The problem lines of a command: its error lines without the notes. The
// interpreter hands them over escaped; they are escaped again where they
// are logged (which changes nothing in escaped text), so that no entry
// depends on that for its safety.
std::vector<std::string> ProblemLines(const CommandResult& result) {
  std::vector<std::string> problems;
  for (const std::string& line : result.errorLines)
    if (!IsNoteLine(line)) problems.push_back(line);
  return problems;
}

// The reason is the first problem line if there is one. The result's own reason counts only when
// errorLines is empty, so a command whose error lines are all notes is reported by its exit
// status.
std::string FailureEntry(const std::string& commandLine, const CommandResult& result,
                         const std::vector<std::string>& problems) {
  std::string reason = problems.empty() ? std::string() : problems.front();
  if (reason.empty() && result.errorLines.empty()) reason = result.reason;
  if (reason.empty()) reason = "exit status " + std::to_string(result.status);
  return "Command failed: " + EscapedText(commandLine) + " - " + EscapedText(reason);
}

}  // namespace

std::string CommandFailureText(const std::string& commandLine, const CommandResult& result) {
  return FailureEntry(commandLine, result, ProblemLines(result));
}

std::vector<std::string> CommandFailureEntries(const std::string& commandLine,
                                               const CommandResult& result) {
  const std::vector<std::string> problems = ProblemLines(result);
  std::vector<std::string> entries{FailureEntry(commandLine, result, problems)};
  // Starts at 1 because the failure entry already considered problems[0]. With 60 problems the
  // loop stops at 50 entries with next at 50, so the closing entry counts 10 plus
  // result.moreErrorLines.
  std::size_t next = 1;
  for (; next < problems.size() && entries.size() < kMaxProblemEntries; ++next)
    entries.push_back("  " + EscapedText(problems[next]));
  // Without any problems next is still 1, and the min keeps the unsigned subtraction from wrapping
  // around to a huge count.
  const std::size_t rest =
      problems.size() - std::min(next, problems.size()) + result.moreErrorLines;
  if (rest > 0) {
    entries.push_back("  ... and " + std::to_string(rest) + " more problem line" +
                      (rest == 1 ? "" : "s") + " of this command");
  }
  return entries;
}

CommandResult RunAndReport(Session& s, const std::string& commandLine) {
  return RunAndReport(s, commandLine, commandLine);
}

// A successful result passes through with its error lines intact, which lets RestoreArchives log
// the notes afterwards. A failed one is returned too, after its entries are logged, so the caller
// still decides how the run ends.
CommandResult ReportCommand(Session& s, const std::string& commandLine, CommandResult result) {
  if (result.ok()) return result;
  for (const std::string& entry : CommandFailureEntries(commandLine, result)) LogLine(s, entry);
  return result;
}

// Only runLine is executed; commandLine serves the log entries alone, so a failed restore is
// logged without the long -s list.
CommandResult RunAndReport(Session& s, const std::string& commandLine, const std::string& runLine) {
  return ReportCommand(s, commandLine, RunCommandLine(s.pf, runLine));
}

}  // namespace kx
