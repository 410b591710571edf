// How runs end: the kind of ending, the exit status, the activity entries
// and the lines for standard error that name host folders.
#include "frame/outcome_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/settings_file.h"
#include "frame/startup.h"
#include "support/scenario.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using testing::FakeDevices;
using testing::SessionRig;
using testing::TempDrives;

// A complete settings file of twelve lines, with D as the backup drive. Runs that use it get past
// reading the configuration, so what stops them is the state of drive D: or the keys given.
constexpr const char* kConfigD =
    "D\r\nN\r\nF\r\nMM-DD-YY\r\nN\r\nN\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\nC:\\KX\\DISPLAY\\\r\n"
    "r1\r\nr2\r\nr3\r\n";

// A start drive C: with \KXSAVE; runs kxvault in-process and keeps the end.
struct Board {
  FakeDevices dev;
  TempDrives drives;
  Board() {
    drives.Map('C');
    // The file is only there to make the folder exist; KXVAULT.CFG is left out so that a test can
    // choose to run without a configuration.
    drives.WriteFile('C', "KXSAVE/keep", "");
  }
  RunEnd Start(const std::vector<std::string>& args, const char* kxpath = "C:\\KX") {
    // The drive table is taken from drives here, so a test has to map its drives before it calls
    // Start. A null kxpath stands for an unset KXPATH.
    Platform pf{dev, Dos(drives.Roots(), 'C'), TextScreen{}, {}, KX_BIN_DIR};
    return StartUp(pf, args, kxpath);
  }
  std::string Host(const std::string& relative) const {
    return (drives.Root('C') / relative).string();
  }
};

TEST(RunEnd, ErrorScreensNameTheHostPathsBehindThem) {
  struct Case {
    const char* name;
    std::function<void(Board&)> setUp;
    std::vector<std::string> args;
    const char* kxpath;
    // The wanted text is a function because the temporary folders it names are known only once the
    // case's Board exists.
    std::function<std::string(const Board&)> want;
  };
  const Case cases[] = {
      {"missing \\KXSAVE",
       [](Board& b) { fs::remove_all(b.drives.Root('C') / "KXSAVE"); },
       {"/B"},
       "C:\\KX",
       [](const Board& b) { return "\\KXSAVE not found: expected " + b.Host("KXSAVE"); }},
      {"KXPATH unset",
       [](Board&) {},
       {"/B"},
       nullptr,
       [](const Board&) { return PathErrorText(); }},
      {"no configuration",
       [](Board&) {},
       {"/B"},
       "C:\\KX",
       [](const Board& b) {
         return "KXVAULT.CFG not found: expected " + b.Host("KXSAVE/KXVAULT.CFG") +
                "; run kxvault /C to create it";
       }},
      {"backup drive unmapped",
       [](Board& b) { b.drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", kConfigD); },
       {"/B"},
       "C:\\KX",
       [](const Board&) {
         return std::string("backup drive D: is not mapped (KXVAULT_DRIVE_D is not set)");
       }},
      {"backup drive missing",
       [](Board& b) {
         b.drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", kConfigD);
         // The folder usb is never created, so D: is mapped but leads nowhere. The case before
         // leaves D: unmapped and the one after maps it to a plain file, and each of the three has
         // its own message.
         b.drives.MapTo('D', b.drives.Base() / "usb");
       },
       {"/B"},
       "C:\\KX",
       [](const Board& b) {
         return "backup drive D: (KXVAULT_DRIVE_D=" + (b.drives.Base() / "usb").string() +
                ") does not exist";
       }},
      {"backup drive a file",
       [](Board& b) {
         b.drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", kConfigD);
         b.drives.WriteFile('C', "usb", "");
         b.drives.MapTo('D', b.drives.Root('C') / "usb");
       },
       {"/B"},
       "C:\\KX",
       [](const Board& b) {
         return "backup drive D: (KXVAULT_DRIVE_D=" + b.Host("usb") + ") is not a folder";
       }},
  };
  for (const Case& c : cases) {
    Board b;
    c.setUp(b);
    // Keys are queued before the run starts, since Start returns only when the run is over.
    b.dev.Keys({"x"});  // ends the error screen's wait
    const RunEnd end = b.Start(c.args, c.kxpath);
    EXPECT_EQ(end.kind, EndKind::ErrorScreen) << c.name;
    EXPECT_EQ(end.errorScreen, c.want(b)) << c.name;
    const RunReport report = ReportFor(end);
    EXPECT_EQ(report.status, 1) << c.name;
    // A result of 0 means that the line starts with this text. More may follow it, so the check
    // doesn't fix the whole line.
    EXPECT_EQ(report.offScreenLines.back().rfind("kxvault: " + c.args[0] +
                                                 " ended on an error screen: " + c.want(b)),
              0u)
        << c.name << ": " << report.offScreenLines.back();
  }
}

TEST(RunEnd, HelpAndADeclinedRestoreEndWithStatusZeroEndedInputWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> keys;
    EndKind kind;
    int status;
    std::string summary;
  };
  const Case cases[] = {
      {{"/X"}, {}, EndKind::Help, 0, "kxvault: help screen shown"},
      {{"/R"}, {"N", "x"}, EndKind::Done, 0, "kxvault: /R ended without errors"},
      // Confirmed, then no key for the drive prompt: nothing was restored.
      {{"/R"},
       {"y"},
       EndKind::InputEnded,
       1,
       "kxvault: /R stopped: input ended while waiting for a key"},
  };
  for (const Case& c : cases) {
    Board b;
    b.drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", kConfigD);
    // D: is mapped here, so no case can end early on the missing backup drive and the keys alone
    // decide the ending.
    b.drives.Map('D');
    b.dev.Keys(c.keys);
    const RunEnd end = b.Start(c.args);
    EXPECT_EQ(end.kind, c.kind) << c.summary;
    const RunReport report = ReportFor(end);
    EXPECT_EQ(report.status, c.status) << c.summary;
    // Ended input is told in one line, also when standard error is the
    // terminal the screen is drawn on.
    const bool ended = c.kind == EndKind::InputEnded;
    // The summary goes to exactly one of the two lists, depending on the ending, and the other
    // must be empty; otherwise it could be told twice.
    EXPECT_EQ(report.errorLines,
              ended ? std::vector<std::string>{c.summary} : std::vector<std::string>{});
    EXPECT_EQ(report.offScreenLines,
              ended ? std::vector<std::string>{} : std::vector<std::string>{c.summary});
    EXPECT_EQ(report.afterScreen, "");
  }
}

TEST(ReportFor, StatusListingAndSummaryOfEachEnding) {
  // Fields not named in these initialisers stay empty, so the first record has nothing unlogged
  // and the second nothing logged.
  const ActivityRecord two{.logged = {"Backup was started at 1", "Backup was completed at 2"}};
  const ActivityRecord unwritten{.unlogged = {{"Backup was started at 1", "C:\\X: Read-only"}}};
  struct Case {
    RunEnd end;
    int status;
    std::string summary;
  };
  // The counts in brackets appear when the run has activity, with "entry" for one and "entries"
  // for none or several. Without a command the summary goes straight from the program name to the
  // ending. In the last case the kind is Done, yet the unwritten entry alone raises the status to
  // 1.
  const Case cases[] = {
      {{.kind = EndKind::Done, .command = "/B", .activity = two},
       0,
       "kxvault: /B ended without errors (2 entries logged)"},
      {{.kind = EndKind::CompletedWithErrors,
        .command = "/B",
        .activity = {.logged = {"Command failed: X - Access denied"}}},
       1,
       "kxvault: /B completed with errors (1 entry logged)"},
      {{.kind = EndKind::ErrorScreen, .command = "/R", .errorScreen = "what"},
       1,
       "kxvault: /R ended on an error screen: what"},
      {{.kind = EndKind::ErrorScreen, .errorScreen = "what"},
       1,
       "kxvault: ended on an error screen: what"},
      {{.kind = EndKind::Done, .command = "/B", .activity = unwritten},
       1,
       "kxvault: /B ended, but its activity log could not be written (0 entries logged, 1 not "
       "logged)"},
  };
  for (const Case& c : cases) {
    const RunReport report = ReportFor(c.end);
    EXPECT_EQ(report.status, c.status) << c.summary;
    // Only the last line is compared, as the summary comes after whatever else is listed.
    EXPECT_EQ(report.offScreenLines.back(), c.summary);
  }

  // This and the check of cases[4] below pick their endings by position, so a case added or moved
  // in the table must keep these two indexes right.
  const RunReport listed = ReportFor(cases[0].end);
  EXPECT_EQ(listed.afterScreen,
            "\nActivity log entries of this run:\nBackup was started at 1\nBackup was completed "
            "at 2\n");
  EXPECT_TRUE(listed.errorLines.empty());

  const RunReport failedLog = ReportFor(cases[4].end);
  // With no entry logged there is no listing at all, not even its heading.
  EXPECT_EQ(failedLog.afterScreen, "");
  EXPECT_EQ(failedLog.errorLines, std::vector<std::string>{"kxvault: could not log: Backup was "
                                                           "started at 1: C:\\X: Read-only"});
}

TEST(ReportFor, EntriesAndReasonsAreSanitised) {
  // A box character and control bytes from an archiver's message; a reason
  // with a tab and a byte that is not UTF-8.
  const RunEnd end{.kind = EndKind::CompletedWithErrors,
                   .activity = {.logged = {"Command failed: \xCD\x07x\r\ny\x1b[2J"},
                                .unlogged = {{"e\x01", "bad\tname"}, {"f", "caf\x82"}}}};
  const RunReport report = ReportFor(end);
  // In an entry, control bytes become their code page 437 pictures: 0x07 turns into a bullet, CR
  // into a note and ESC into a left arrow. The "[2J" behind the ESC is then plain text and can't
  // clear the terminal.
  EXPECT_NE(report.afterScreen.find("Command failed: \u2550\u2022x\u266A\u25D9y\u2190[2J\n"),
            std::string::npos)
      << report.afterScreen;
  // Entry and reason are treated differently within one line: the entry's 0x01 becomes a smiling
  // face, while the reason's tab becomes a question mark.
  EXPECT_EQ(report.errorLines[0], "kxvault: could not log: e\u263A: bad?name");
  // The byte 0x82 can't stand alone in UTF-8, so it is read as code page 437, where it is an e
  // with an acute accent.
  EXPECT_EQ(report.errorLines[1], "kxvault: could not log: f: caf\u00E9");
  for (const std::string& line : report.errorLines) {
    // The cast is needed where char is signed: the UTF-8 bytes of the accented letter would be
    // negative and fail the comparison.
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
}

TEST(ActivityRecord, LogLineKeepsWhatItWroteAndWhatItCouldNot) {
  SessionRig rig;
  rig.drives.WriteFile('C', "KXSAVE/keep", "");
  LogLine(rig.s, "first");
  EXPECT_EQ(rig.s.activity.logged, std::vector<std::string>{"first"});

  // A folder where the log should be: the entry is kept with the reason.
  const fs::path log = rig.drives.Root('C') / "KXSAVE" / "KXVAULT.CFG";
  // The log written by the first call has to go before a folder can take its name. Opening the
  // folder for writing then fails, and the call returns normally with the reason noted.
  fs::remove(log);
  fs::create_directory(log);
  LogLine(rig.s, "second");
  ASSERT_EQ(rig.s.activity.unlogged.size(), 1u);
  EXPECT_EQ(rig.s.activity.unlogged[0].text, "second");
  EXPECT_NE(rig.s.activity.unlogged[0].reason.find("KXVAULT.CFG"), std::string::npos)
      << rig.s.activity.unlogged[0].reason;

  // Without \KXSAVE the run halts; the entry is kept all the same.
  fs::remove_all(rig.drives.Root('C') / "KXSAVE");
  EXPECT_THROW(LogLine(rig.s, "third"), RunError);
  ASSERT_EQ(rig.s.activity.unlogged.size(), 2u);
  EXPECT_EQ(rig.s.activity.unlogged[1].text, "third");
  // Neither failed entry may count as logged, so only "first" remains in that list.
  EXPECT_EQ(rig.s.activity.logged.size(), 1u);
}

TEST(HostHints, FailedCommandsNameTheirDrivesAndUnwrittenEntriesTheLog) {
  SessionRig rig;
  rig.drives.WriteFile('C', "KXSAVE/keep", "");
  const fs::path d = rig.drives.Base() / "usb";
  // The drive table is indexed from A, which puts D at 3. The mapped folder usb is not created,
  // because the hints tell only where a drive leads.
  rig.pf.dos = Dos(
      [&] {
        auto roots = rig.drives.Roots();
        roots['D' - 'A'] = d.string();
        return roots;
      }(),
      'C');
  // Only the entries for failed commands get a hint; the "started" line gets none. Drives are
  // named in the order in which the command first mentions them, and a path without a letter, such
  // as \KXSAVE\KX-MNU.ZIP, counts for the current drive C:.
  rig.s.activity.logged = {"Backup was started at 1",
                           "Command failed: COPY \\KXSAVE\\KX-MNU.ZIP D:\\ >NUL - Access denied",
                           "Command failed: PKZIP -ex -f G:\\A.ZIP -P C:\\KX\\*.MNU >NUL - x"};
  // One unwritten entry is enough to add the last line, which tells where the log lies on the
  // host.
  rig.s.activity.unlogged = {{"Backup was completed at 2", "full"}};
  const std::string c = rig.drives.Root('C').string();
  EXPECT_EQ(HostHints(rig.s),
            (std::vector<std::string>{
                "kxvault: Command failed: COPY \\KXSAVE\\KX-MNU.ZIP D:\\ >NUL - Access denied [C: "
                "is " +
                    c + ", D: is " + d.string() + "]",
                "kxvault: Command failed: PKZIP -ex -f G:\\A.ZIP -P C:\\KX\\*.MNU >NUL - x [G: is "
                "not mapped, C: is " +
                    c + "]",
                "kxvault: the activity log is " + c + "/KXSAVE/KXVAULT.CFG"}));
}

}  // namespace
}  // namespace kx
