// The sixteen file groups of a backup. Both backup procedures walk this one
// table; the FULL procedure also copies the archives in its copy order.
#include "backup/archive_set.h"

#include "platform/os/command.h"
#include "platform/os/cp437.h"
#include "programs/outside_programs.h"

namespace kx {

// Each row names every column; the FULL fixed command is given for rows 1
// and 2 only.
const std::array<ArchiveSet, 16> kArchiveSets{{
    {.number = 1,
     .archive = "AUTOEXEC.ZIP",
     .source = Source::Root,
     .testMask = "\\AUTOEXEC.BAT",
     .commandMask = "\\AUTOEXEC.BAT >NUL",
     .fullLabel = "Compressing AUTOEXEC.BAT to ",
     .incrementalLabel = "Compressing AUTOEXEC.BAT to ",
     .notFoundText = "AUTOEXEC.BAT not found at ",
     .fullCommandName = "AUTOEXEC.ZIP",
     .fullFixedCommand = "PKZIP -ex \\KXSAVE\\AUTOEXEC.ZIP -P \\AUTOEXEC.BAT >NUL",
     .copyPosition = 1,
     .copyText = "COPY \\KXSAVE\\AUTOEXEC.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 16,
     .fullRepaint = true,
     .incrementalRepaint = true,
     .fullClock = false,
     .incrementalClock = false,
     .copyClock = true},
    {.number = 2,
     .archive = "CONFIG.ZIP",
     .source = Source::Root,
     .testMask = "\\CONFIG.SYS",
     .commandMask = "\\CONFIG.SYS >NUL",
     .fullLabel = "Compressing CONFIG.SYS to ",
     .incrementalLabel = "Compressing CONFIG.SYS to ",
     .notFoundText = "CONFIG.SYS not found at ",
     .fullCommandName = "CONFIG.ZIP",
     .fullFixedCommand = "PKZIP -ex \\KXSAVE\\CONFIG.ZIP -P \\CONFIG.SYS >NUL",
     .copyPosition = 2,
     .copyText = "COPY \\KXSAVE\\CONFIG.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 49,
     .fullRepaint = true,
     .incrementalRepaint = true,
     .fullClock = false,
     .incrementalClock = false,
     .copyClock = false},
    {.number = 3,
     .archive = "KX-CLR.ZIP",
     .source = Source::Display,
     .testMask = "*.CLR",
     .commandMask = "*.CLR >NUL",
     .fullLabel = "Compressing KORVAX CoLoR DISPLAY Files to ",
     .incrementalLabel = "Compressing KORVAX CoLoR DISPLAY Files to ",
     .notFoundText = "KORVAX CLR Display Files not found at ",
     .fullCommandName = "KX-CLR.ZIP",
     .copyPosition = 3,
     .copyText = "COPY \\KXSAVE\\kx-clr.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 49,
     .fullRepaint = false,
     .incrementalRepaint = true,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = false},
    {.number = 4,
     .archive = "KX-BBS.ZIP",
     .source = Source::Display,
     .testMask = "*.BBS",
     .commandMask = "*.BBS >NUL",
     .fullLabel = "Compressing KORVAX BBS DISPLAY Files to ",
     .incrementalLabel = "Compressing KORVAX BBS DISPLAY Files to ",
     .notFoundText = "KORVAX BBS Display Files not found at ",
     .fullCommandName = "KX-BBS.ZIP",
     .copyPosition = 4,
     .copyText = "COPY \\KXSAVE\\kx-bbs.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 51,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 5,
     .archive = "KX-QUE.ZIP",
     .source = Source::Work,
     .testMask = "*.QUE",
     .commandMask = "*.QUE >NUL",
     .fullLabel = "Compressing KORVAX QUESTIONNAIRE(s) to ",
     .incrementalLabel = "Compressing KORVAX QUESTIONNAIRE(s) to ",
     .notFoundText = "QUESTIONAIRE QUE Files not found at ",
     .fullCommandName = "KX-QUE.ZIP",
     .copyPosition = 10,
     .copyText = "COPY \\KXSAVE\\KX-QUE.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 51,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 6,
     .archive = "KX-REP.ZIP",
     .source = Source::Work,
     .testMask = "*.REP",
     .commandMask = "*.REP >NUL",
     .fullLabel = "Compressing KORVAX QUESTIONNAIRE REPLIES to ",
     .incrementalLabel = "Compressing KORVAX QUESTIONNAIRE REPLIES to ",
     .notFoundText = "QUESTIONAIRE REP Files not found at ",
     .fullCommandName = "KX-REP.ZIP",
     .copyPosition = 11,
     .copyText = "COPY \\KXSAVE\\KX-REP.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 50,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 7,
     .archive = "KX-RIP.ZIP",
     .source = Source::Display,
     .testMask = "*.RIP",
     .commandMask = "*.RIP >NUL",
     .fullLabel = "Compressing KORVAX RIP DISPLAY Files to ",
     .incrementalLabel = "Compressing KORVAX BBS RIP DISPLAY Files to ",
     .notFoundText = "KORVAX RIP Display Files not found at ",
     .fullCommandName = "KX-RIP.ZIP",
     .copyPosition = 6,
     .copyText = "COPY \\KXSAVE\\KX-rip.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 50,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = false},
    {.number = 8,
     .archive = "MAINSYS.ZIP",
     .source = Source::Home,
     .testMask = "*.SYS",
     .commandMask = "*.sys >NUL",
     .fullLabel = "Compressing KORVAX SYSTEM Files to ",
     .incrementalLabel = "Compressing KORVAX SYSTEM Files to ",
     .notFoundText = "KORVAX SYSTEM Files not found at ",
     .fullCommandName = "mainsys.ZIP",
     .copyPosition = 7,
     .copyText = "COPY \\KXSAVE\\mainsys.ZIP ",
     .fullEraseWidth = 52,
     .incrementalEraseWidth = 50,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 9,
     .archive = "MAINDAT.ZIP",
     .source = Source::Home,
     .testMask = "*.DAT",
     .commandMask = "*.dat >NUL",
     .fullLabel = "Compressing KORVAX DATA Files to ",
     .incrementalLabel = "Compressing KORVAX DATA Files to ",
     .notFoundText = "KORVAX DATA Files not found at ",
     .fullCommandName = "maindat.ZIP",
     .copyPosition = 8,
     .copyText = "COPY \\KXSAVE\\maindat.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 50,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 10,
     .archive = "WORKDAT.ZIP",
     .source = Source::Work,
     .testMask = "*.DAT",
     .commandMask = "*.dat >NUL",
     .fullLabel = "Compressing KORVAX WORK DATA Files to ",
     .incrementalLabel = "Compressing KORVAX WORK DATA Files to ",
     .notFoundText = "KORVAX WORK Data Files not found at ",
     .fullCommandName = "workdat.ZIP",
     .copyPosition = 9,
     .copyText = "COPY \\KXSAVE\\WORKdat.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 52,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 11,
     .archive = "WORKPTR.ZIP",
     .source = Source::Work,
     .testMask = "*.PTR",
     .commandMask = "*.PTR >NUL",
     .fullLabel = "Compressing KORVAX WORK POINTER Files to ",
     .incrementalLabel = "Compressing KORVAX WORK POINTER Files to ",
     .notFoundText = "KORVAX POINTER Files not found at ",
     .fullCommandName = "workPTR.ZIP",
     .copyPosition = 13,
     .copyText = "COPY \\KXSAVE\\workptr.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 51,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 12,
     .archive = "CALLERS.ZIP",
     .source = Source::Work,
     .testMask = "CALLERS.*",
     .commandMask = "callers.* >NUL",
     .fullLabel = "Compressing KORVAX CALLERS LOG to ",
     .incrementalLabel = "Compressing KORVAX CALLERS LOG to ",
     .notFoundText = "KORVAX CALLERS.LOG not found at ",
     .fullCommandName = "callers.ZIP",
     .copyPosition = 14,
     .copyText = "COPY \\KXSAVE\\callers.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 51,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 13,
     .archive = "KXHEYSYS.ZIP",
     .source = Source::Work,
     .testMask = "HEYSYSOP.*",
     .commandMask = "heysysop.* >NUL",
     .fullLabel = "Compressing KORVAX HEYSYSOP.LOG to ",
     .incrementalLabel = "Compressing KORVAX HEYSYSOP.LOG to ",
     .notFoundText = "KORVAX HEYSYSOP.LOG not found at ",
     .fullCommandName = "kxheysys.ZIP",
     .copyPosition = 16,
     .copyText = "COPY \\KXSAVE\\kxheysys.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 51,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 14,
     .archive = "KX-MNU.ZIP",
     .source = Source::Home,
     .testMask = "*.MNU",
     .commandMask = "*.MNU >NUL",
     .fullLabel = "Compressing KORVAX MENU Files to ",
     .incrementalLabel = "Compressing KORVAX MENU Files to ",
     .notFoundText = "KORVAX MENU Files not found at ",
     .fullCommandName = "KX-MNU.ZIP",
     .copyPosition = 15,
     .copyText = "COPY \\KXSAVE\\kx-mnu.ZIP ",
     .fullEraseWidth = 57,
     .incrementalEraseWidth = 51,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 15,
     .archive = "KX-BAT.ZIP",
     .source = Source::Home,
     .testMask = "*.BAT",
     .commandMask = "*.BAT >NUL",
     .fullLabel = "Compressing KORVAX HOME BATCH Files to ",
     .incrementalLabel = "Compressing KORVAX HOME BATCH Files to ",
     .notFoundText = "KORVAX BATCH Files not found at ",
     .fullCommandName = "KX-BAT.ZIP",
     .copyPosition = 5,
     .copyText = "COPY \\KXSAVE\\kx-BAT.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 51,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
    {.number = 16,
     .archive = "KXWRKBAT.ZIP",
     .source = Source::Work,
     .testMask = "*.BAT",
     .commandMask = "*.BAT >NUL",
     .fullLabel = "Compressing KORVAX BBS WORK BATCH Files to ",
     .incrementalLabel = "Compressing KORVAX BBS WORK BATCH Files to ",
     .notFoundText = "KORVAX WORK Batch Files not found at ",
     .fullCommandName = "KXWRKBAT.ZIP",
     .copyPosition = 12,
     .copyText = "COPY \\KXSAVE\\KXWRKBAT.ZIP ",
     .fullEraseWidth = 53,
     .incrementalEraseWidth = 51,
     .fullRepaint = false,
     .incrementalRepaint = false,
     .fullClock = true,
     .incrementalClock = true,
     .copyClock = true},
}};

// Each row's address goes into the slot its copyPosition names, so the FULL procedure can walk the
// result from front to back. The sixteen positions are 1 to 16, each used once, which is what
// fills every slot: row 5 has position 10 and lands in order[9], while row 15 has position 5 and
// lands in order[4]. The pointers lead into kArchiveSets, which lives as long as the program, so a
// caller may keep them.
std::array<const ArchiveSet*, 16> CopyOrder() {
  // The braces start every slot as null, so a position that no row claimed would stay a null
  // pointer rather than an indeterminate one.
  std::array<const ArchiveSet*, 16> order{};
  // Positions count from 1 and slots from 0. Nothing checks the index: a position outside 1 to 16
  // would write outside the array, and two rows sharing one would drop the earlier row and leave
  // another slot null. The loop variable must stay a reference, since the address of a copy would
  // dangle.
  for (const ArchiveSet& set : kArchiveSets) order[set.copyPosition - 1] = &set;
  return order;
}

// Gives the text that goes in front of a row's mask. The result refers into `settings` for the
// three directory sources, so it is good only while that record lives and its field is unchanged;
// a temporary record must not be passed if the result is kept.
const std::string& SourceDir(const BackupSettings& settings, const ArchiveSet& set) {
  // Static because a reference to it is returned; an ordinary local would be gone before the
  // caller read it.
  static const std::string kRoot;  // the root rows name their file from the root
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a new source is added.
  switch (set.source) {
    case Source::Home:
      return settings.homeDir;
    case Source::Work:
      return settings.workDir;
    case Source::Display:
      return settings.displayDir;
    case Source::Root:
      // The root rows leave the switch for the shared return below, which also gives the function
      // a result on every path.
      break;
  }
  return kRoot;
}

// Tests the very path that SearchGroup searches, so the two must go on building it alike. A root
// row's path, such as \AUTOEXEC.BAT, carries no drive letter; which drive it means is left to
// `dos`, whereas FolderOf writes the work drive out.
bool GroupPresent(const Dos& dos, const BackupSettings& settings, const ArchiveSet& set) {
  return dos.Exists(SourceDir(settings, set) + set.testMask);
}

// Returns the search result itself rather than a yes or no, so that the problems met on the way
// can be passed to SearchProblemEntries.
SearchResult SearchGroup(const Dos& dos, const BackupSettings& settings, const ArchiveSet& set) {
  return dos.Search(SourceDir(settings, set) + set.testMask, SearchExtent::First);
}

// The host path is converted before it is escaped, so that EscapedText gets code page 437 text
// here, as it does for the DOS path in the same log entry. Characters outside the code page cannot
// be recovered from the result, so it is for showing and not for opening a file.
std::string LogHostPath(const std::string& hostPath) { return EscapedText(Utf8ToCp437(hostPath)); }

std::vector<std::string> SearchProblemEntries(const ArchiveSet& set, const SearchResult& search) {
  std::vector<std::string> entries;
  for (const SearchProblem& p : search.problems) {
    const std::string where = EscapedText(p.dosPath) + " (" + LogHostPath(p.hostPath) + ")";
    // A folder problem on row 3 reads "Group KX-CLR.ZIP not searched: ", any other "Group
    // KX-CLR.ZIP: passed over ", followed by both paths and the reason. The choice needs its
    // parentheses, as + binds tighter than ?: and would otherwise join the whole text so far into
    // the condition.
    entries.push_back(std::string("Group ") + set.archive +
                      (p.folder ? " not searched: " : ": passed over ") + where + ": " + p.reason);
  }
  return entries;
}

GroupFolder FolderOf(const BackupSettings& settings, char workDrive, const ArchiveSet& set) {
  // The root rows name their file from the root of the work drive.
  const std::string path = set.source == Source::Root
                               ? std::string(1, workDrive) + ":" + set.testMask
                               : SourceDir(settings, set) + set.testMask;
  // The colon counts as a separator for settings that are a bare drive: D: with *.SYS is cut at
  // index 1, giving D: and *.SYS. Without it the drive would end up in the mask.
  const std::size_t cut = path.find_last_of("\\/:");
  // Reached when the directory setting holds no separator, or nothing at all; the folder is then
  // empty and the whole text is the mask.
  if (cut == std::string::npos) return {"", path};
  // The separator stays with the folder, so putting the two parts together again gives exactly the
  // path that was split.
  return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

// The setting is compared without regard to case because the settings reader keeps lines as they
// stand in the file, and only the dialogue's writer upper-cases this one.
bool BypassCallerLogs(const BackupSettings& settings) {
  // The whole line must be the one letter: "n" and "N" match, while an empty line, "NO" or "N"
  // with a blank after it does not.
  return UpperAscii(settings.backupCallerLogs) == "N";
}

// Builds the FULL procedure's command for a row, either from the row's fixed text or from its
// parts.
std::string FullCommandFor(const BackupSettings& settings, const ArchiveSet& set) {
  // The fixed text of rows 1 and 2 is used as it stands, so neither the settings nor the row's
  // commandMask affects it; a change to those rows' masks has to be made in the fixed text as
  // well.
  if (set.fullFixedCommand != nullptr) return set.fullFixedCommand;
  // Takes fullCommandName and not archive, because the two differ in letter case in rows 8 to 13,
  // for example mainsys.ZIP against MAINSYS.ZIP. The mask also carries the >NUL redirection.
  return FullCommand(set.fullCommandName, SourceDir(settings, set), set.commandMask);
}

// Unlike the FULL command, this has no fixed texts: every row is built from its parts, and the
// root rows name the work drive. For row 2 with work drive C the source is C: and the mask
// \CONFIG.SYS >NUL, where the fixed FULL text names no drive for that file.
std::string IncrementalCommandFor(const BackupSettings& settings, char workDrive,
                                  const ArchiveSet& set, const std::string& backupDrive) {
  // The root rows name their file on the work drive; the others take the
  // directory setting, whose mask already ends the line.
  const std::string source =
      set.source == Source::Root ? std::string(1, workDrive) + ":" : SourceDir(settings, set);
  // The archive name comes from the archive column here, not from fullCommandName. The arguments
  // are all texts, so a swapped pair could compile unnoticed.
  return IncrementalCommand(backupDrive, set.archive, source, set.commandMask);
}

// Depends on the row and the drive alone; the sequence of the copies comes from CopyOrder.
std::string CopyCommandFor(const ArchiveSet& set, const std::string& backupDrive) {
  // Every copyText ends in a blank, which keeps the source file apart from a destination written
  // straight after it; a new row needs that blank too.
  return CopyCommand(set.copyText, backupDrive);
}

}  // namespace kx
