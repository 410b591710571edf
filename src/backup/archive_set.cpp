// The sixteen file groups of a backup. Both backup procedures walk this one
// table; the FULL procedure also copies the archives in its copy order.
#include "backup/archive_set.h"

#include "platform/cp437.h"

namespace kx {

namespace {
constexpr bool Y = true;
constexpr bool N = false;
}  // namespace

// Columns: number, archive, source, test mask, command mask, FULL label,
// INCREMENTAL label, not-found text, FULL name in the command, FULL fixed
// command, copy position, COPY text, erase widths FULL / INCREMENTAL,
// repaint FULL / INCREMENTAL, clock FULL / INCREMENTAL.
const std::array<ArchiveSet, 16> kArchiveSets{{
    {1, "AUTOEXEC.ZIP", Source::Root, "\\AUTOEXEC.BAT", "\\AUTOEXEC.BAT >NUL",
     "Compressing AUTOEXEC.BAT to ", "Compressing AUTOEXEC.BAT to ", "AUTOEXEC.BAT not found at ",
     "AUTOEXEC.ZIP", "PKZIP -ex \\KXSAVE\\AUTOEXEC.ZIP -P \\AUTOEXEC.BAT >NUL", 1,
     "COPY \\KXSAVE\\AUTOEXEC.ZIP ", 53, 16, Y, Y, N, N},
    {2, "CONFIG.ZIP", Source::Root, "\\CONFIG.SYS", "\\CONFIG.SYS >NUL",
     "Compressing CONFIG.SYS to ", "Compressing CONFIG.SYS to ", "CONFIG.SYS not found at ",
     "CONFIG.ZIP", "PKZIP -ex \\KXSAVE\\CONFIG.ZIP -P \\CONFIG.SYS >NUL", 2,
     "COPY \\KXSAVE\\CONFIG.ZIP ", 53, 49, Y, Y, N, N},
    {3, "KX-CLR.ZIP", Source::Display, "*.CLR", "*.CLR >NUL",
     "Compressing KORVAX CoLoR DISPLAY Files to ", "Compressing KORVAX CoLoR DISPLAY Files to ",
     "KORVAX CLR Display Files not found at ", "KX-CLR.ZIP", nullptr, 3,
     "COPY \\KXSAVE\\kx-clr.ZIP ", 53, 49, N, Y, Y, Y},
    {4, "KX-BBS.ZIP", Source::Display, "*.BBS", "*.BBS >NUL",
     "Compressing KORVAX BBS DISPLAY Files to ", "Compressing KORVAX BBS DISPLAY Files to ",
     "KORVAX BBS Display Files not found at ", "KX-BBS.ZIP", nullptr, 4,
     "COPY \\KXSAVE\\kx-bbs.ZIP ", 53, 51, N, N, Y, Y},
    {5, "KX-QUE.ZIP", Source::Work, "*.QUE", "*.QUE >NUL",
     "Compressing KORVAX QUESTIONNAIRE(s) to ", "Compressing KORVAX QUESTIONNAIRE(s) to ",
     "QUESTIONAIRE QUE Files not found at ", "KX-QUE.ZIP", nullptr, 10,
     "COPY \\KXSAVE\\KX-QUE.ZIP ", 53, 51, N, N, Y, Y},
    {6, "KX-REP.ZIP", Source::Work, "*.REP", "*.REP >NUL",
     "Compressing KORVAX QUESTIONNAIRE REPLIES to ", "Compressing KORVAX QUESTIONNAIRE REPLIES to ",
     "QUESTIONAIRE REP Files not found at ", "KX-REP.ZIP", nullptr, 11,
     "COPY \\KXSAVE\\KX-REP.ZIP ", 53, 50, N, N, Y, Y},
    {7, "KX-RIP.ZIP", Source::Display, "*.RIP", "*.RIP >NUL",
     "Compressing KORVAX RIP DISPLAY Files to ", "Compressing KORVAX BBS RIP DISPLAY Files to ",
     "KORVAX RIP Display Files not found at ", "KX-RIP.ZIP", nullptr, 6,
     "COPY \\KXSAVE\\KX-rip.ZIP ", 53, 50, N, N, Y, Y},
    {8, "MAINSYS.ZIP", Source::Home, "*.SYS", "*.sys >NUL", "Compressing KORVAX SYSTEM Files to ",
     "Compressing KORVAX SYSTEM Files to ", "KORVAX SYSTEM Files not found at ", "mainsys.ZIP",
     nullptr, 7, "COPY \\KXSAVE\\mainsys.ZIP ", 52, 50, N, N, Y, Y},
    {9, "MAINDAT.ZIP", Source::Home, "*.DAT", "*.dat >NUL", "Compressing KORVAX DATA Files to ",
     "Compressing KORVAX DATA Files to ", "KORVAX DATA Files not found at ", "maindat.ZIP", nullptr,
     8, "COPY \\KXSAVE\\maindat.ZIP ", 53, 50, N, N, Y, Y},
    {10, "WORKDAT.ZIP", Source::Work, "*.DAT", "*.dat >NUL",
     "Compressing KORVAX WORK DATA Files to ", "Compressing KORVAX WORK DATA Files to ",
     "KORVAX WORK Data Files not found at ", "workdat.ZIP", nullptr, 9,
     "COPY \\KXSAVE\\WORKdat.ZIP ", 53, 52, N, N, Y, Y},
    {11, "WORKPTR.ZIP", Source::Work, "*.PTR", "*.PTR >NUL",
     "Compressing KORVAX WORK POINTER Files to ", "Compressing KORVAX WORK POINTER Files to ",
     "KORVAX POINTER Files not found at ", "workPTR.ZIP", nullptr, 13,
     "COPY \\KXSAVE\\workptr.ZIP ", 53, 51, N, N, Y, Y},
    {12, "CALLERS.ZIP", Source::Work, "CALLERS.*", "callers.* >NUL",
     "Compressing KORVAX CALLERS LOG to ", "Compressing KORVAX CALLERS LOG to ",
     "KORVAX CALLERS.LOG not found at ", "callers.ZIP", nullptr, 14, "COPY \\KXSAVE\\callers.ZIP ",
     53, 51, N, N, Y, Y},
    {13, "KXHEYSYS.ZIP", Source::Work, "HEYSYSOP.*", "heysysop.* >NUL",
     "Compressing KORVAX HEYSYSOP.LOG to ", "Compressing KORVAX HEYSYSOP.LOG to ",
     "KORVAX HEYSYSOP.LOG not found at ", "kxheysys.ZIP", nullptr, 16,
     "COPY \\KXSAVE\\kxheysys.ZIP ", 53, 51, N, N, Y, Y},
    {14, "KX-MNU.ZIP", Source::Home, "*.MNU", "*.MNU >NUL", "Compressing KORVAX MENU Files to ",
     "Compressing KORVAX MENU Files to ", "KORVAX MENU Files not found at ", "KX-MNU.ZIP", nullptr,
     15, "COPY \\KXSAVE\\kx-mnu.ZIP ", 57, 51, N, N, Y, Y},
    {15, "KX-BAT.ZIP", Source::Home, "*.BAT", "*.BAT >NUL",
     "Compressing KORVAX HOME BATCH Files to ", "Compressing KORVAX HOME BATCH Files to ",
     "KORVAX BATCH Files not found at ", "KX-BAT.ZIP", nullptr, 5, "COPY \\KXSAVE\\kx-BAT.ZIP ", 53,
     51, N, N, Y, Y},
    {16, "KXWRKBAT.ZIP", Source::Work, "*.BAT", "*.BAT >NUL",
     "Compressing KORVAX BBS WORK BATCH Files to ", "Compressing KORVAX BBS WORK BATCH Files to ",
     "KORVAX WORK Batch Files not found at ", "KXWRKBAT.ZIP", nullptr, 12,
     "COPY \\KXSAVE\\KXWRKBAT.ZIP ", 53, 51, N, N, Y, Y},
}};

std::array<const ArchiveSet*, 16> CopyOrder() {
  std::array<const ArchiveSet*, 16> order{};
  for (const ArchiveSet& set : kArchiveSets) order[set.copyPosition - 1] = &set;
  return order;
}

const std::string& SourceDir(const Session& s, const ArchiveSet& set) {
  static const std::string kRoot;  // the root rows name their file from the root
  switch (set.source) {
    case Source::Home:
      return s.settings.homeDir;
    case Source::Work:
      return s.settings.workDir;
    case Source::Display:
      return s.settings.displayDir;
    case Source::Root:
      break;
  }
  return kRoot;
}

bool GroupPresent(Session& s, const ArchiveSet& set) {
  return s.pf.dos.Exists(SourceDir(s, set) + set.testMask);
}

bool BypassCallerLogs(const Session& s) { return UpperAscii(s.settings.backupCallerLogs) == "N"; }

}  // namespace kx
