// End-to-end runs of the built kxvault, pkzip and pkunzip: piped keys, the
// screen dump, real ZIP tools on the archives, and a real terminal emulator
// (libvterm) on a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <vterm.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/run_program.h"
#include "platform/os/utf8.h"
#include "platform/terminal/terminal_renderer.h"

namespace fs = std::filesystem;
using kx::e2e::ProgramRun;
using kx::e2e::ProgramSpec;

namespace {

// A temporary set of drives whose program runs also leave a screen dump in the base folder. Spec
// names the dump file through the environment and DumpLines reads it after the run, so a test can
// look at the final screen even when standard output carries something else.
struct Board : kx::e2e::TempDrives {
  Board() : TempDrives("kxe2e") {}
  ProgramSpec Spec(std::vector<std::string> args, std::string input = {}) const {
    ProgramSpec spec = Kxvault(std::move(args), std::move(input));
    spec.env["KXVAULT_SCREEN_DUMP"] = (base / "dump.txt").string();
    return spec;
  }
  std::vector<std::string> DumpLines() const {
    // If the program wrote no dump, the stream fails to open and the result is empty. Tests
    // therefore assert the number of lines before they index into them.
    std::ifstream in(base / "dump.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Splits at CR LF pairs only; a lone CR or LF stays inside its line. A closing pair adds no empty
// line, so "D\r\nY\r\n" gives two lines, while text after the last pair still counts as one.
std::vector<std::string> CrlfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// A file in a folder, found as DOS finds it: by its name in any letter case.
fs::path FindNoCase(const fs::path& dir, const std::string& name) {
  auto lower = [](std::string t) {
    // std::tolower is undefined for negative values other than EOF, so a char above 0x7F has to go
    // through unsigned char first.
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (auto& e : fs::directory_iterator(dir)) {
    if (lower(e.path().filename().string()) == lower(name)) return e.path();
  }
  // With no match the plain path comes back, so the caller's exists check fails under the name
  // that was asked for.
  return dir / name;
}

// Writes a finished configuration of twelve lines, so that a run can go straight to its work:
// backup drive D, results Y, F for a full backup, date order, audio N, caller logs Y, the three
// folders and three more lines.
void WriteFullConfig(const Board& b) {
  b.Write("KXSAVE/KXVAULT.CFG",
          "D\r\nY\r\nF\r\nMM-DD-YY\r\nN\r\nY\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\nC:\\KX\\DISPLAY\\\r\n"
          "r1\r\nr2\r\nr3\r\n");
}

// Writes five files for the five archives that the full backup test looks for. There is no
// CONFIG.SYS among them, and that test expects no CONFIG.ZIP.
void WriteSmallBoard(const Board& b) {
  b.Write("AUTOEXEC.BAT", "@ECHO OFF\r\nSET KXPATH=C:\\KX\r\n");
  b.Write("KX/USERS.DAT", std::string(5000, 'u'));
  b.Write("KX/main.mnu", "Main menu\r\n");
  b.Write("KX/WORK/callers.log", "caller 1\r\ncaller 2\r\n");
  b.Write("KX/DISPLAY/WELCOME.BBS", "\x1b[1;33mWelcome\x1b[0m\r\n");
}

}  // namespace

TEST(EndToEnd, HelpScreenIsPrintedAndDumpedWhenOutputIsAPipe) {
  Board b;
  ProgramRun run = kx::e2e::RunWithPipes(b.Spec({"/X"}));
  EXPECT_EQ(run.status, 0) << run.err;
  // The final screen as text on standard output, trailing blanks dropped.
  EXPECT_NE(run.out.find("KXVAULT v2.4 Command Line Switches"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[C:\\KX]"), std::string::npos);
  EXPECT_EQ(run.out.find("\x1b"), std::string::npos) << "no escape sequences on a pipe";
  std::istringstream lines(run.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank in: " << line;
  }
  EXPECT_LE(count, 25);

  auto dump = b.DumpLines();
  // The dump holds 25 lines of text, 25 lines with two characters for each of the 80 cells, and a
  // last line for the cursor. Index r is therefore screen row r + 1 in the first block, and
  // dump[22] is row 23.
  ASSERT_EQ(dump.size(), 51u);
  EXPECT_EQ(dump[50].rfind("cursor ", 0), 0u) << dump[50];
  for (int r = 25; r < 50; ++r) EXPECT_EQ(dump[r].size(), 160u);
  EXPECT_NE(dump[22].find("[C:\\KX]"), std::string::npos);
}

TEST(EndToEnd, MissingWorkFolderWarnsAndAKeyEndsTheWait) {
  Board b;
  fs::remove_all(b.c / "KXSAVE");
  // The single key is there to end the wait on the warning screen. The run must still exit with 1
  // and must not create the folder itself.
  ProgramRun run = kx::e2e::RunWithPipes(b.Spec({"/B"}, "x"));
  EXPECT_EQ(run.status, 1) << "an error screen";
  auto dump = b.DumpLines();
  ASSERT_GE(dump.size(), 10u);
  EXPECT_NE(dump[9].find("WARNING!!! KXVAULT sub-directory not found. Halting!!!"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(b.c / "KXSAVE"));
}

TEST(EndToEnd, ConfigurationAnsweredFromAPipeWritesTheTwelveLines) {
  Board b;
  // Drive D, results Y, FULL, day first, no audio, caller logs, three
  // default directories, summary accepted, completion pause ended by a key.
  ProgramRun run = kx::e2e::RunWithPipes(b.Spec({"/c"}, "dyfanY\r\r\ryx"));
  EXPECT_EQ(run.status, 0) << run.err;
  auto lines = CrlfLines(kx::e2e::ReadText(b.c / "KXSAVE" / "KXVAULT.CFG"));
  // All twelve lines are counted, but only the first nine are compared, because those come from
  // the answers. The lower-case d and f typed above are stored as D and F.
  ASSERT_EQ(lines.size(), 12u);
  std::vector<std::string> want = {
      "D", "Y", "F", "DD-MM-YY", "N", "Y", "C:\\KX\\", "C:\\KX\\WORK\\", "C:\\KX\\DISPLAY\\"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "line " << i + 1;
  EXPECT_NE(run.out.find("Thank you for using KXVAULT"), std::string::npos);
}

TEST(EndToEnd, InputEndingAtAQuestionLeavesThatScreenAndANote) {
  Board b;
  // The one key answers the drive question, and the input ends at the next. No settings file may
  // exist afterwards: answers are not saved while the dialogue is incomplete.
  ProgramRun run = kx::e2e::RunWithPipes(b.Spec({"/C"}, "d"));
  EXPECT_EQ(run.status, 1) << "the configuration was not done";
  EXPECT_EQ(run.err, "kxvault: /C stopped: input ended while waiting for a key\n");
  EXPECT_NE(run.out.find("Do you want KXVAULT to write results to KXVAULT.CFG? (Y/N)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(b.c / "KXSAVE" / "KXVAULT.CFG"));
}

TEST(EndToEnd, PipedRestoreThatRunsOutOfKeysFailsWithOneLine) {
  Board b;
  b.Write("KXSAVE/KXVAULT.CFG",
          "A\r\nY\r\nF\r\nMM-DD-YY\r\nN\r\nY\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\n"
          "C:\\KX\\DISPLAY\\\r\nr1\r\nr2\r\nr3\r\n");
  ProgramSpec spec = b.Spec({"/R"}, "y");  // confirmed; no key for the diskette prompt
  // Drive A: is mapped to the folder that otherwise serves as D:, so the drive exists and the run
  // gets as far as its diskette prompt.
  spec.env["KXVAULT_DRIVE_A"] = b.d.string();
  const ProgramRun run = kx::e2e::RunWithPipes(spec);
  EXPECT_EQ(run.status, 1);
  // An exact comparison, so that any additional line on standard error fails the test too. The log
  // check below makes sure that the stopped run did not record a restoration.
  EXPECT_EQ(run.err, "kxvault: /R stopped: input ended while waiting for a key\n");
  EXPECT_EQ(kx::e2e::ReadText(b.c / "KXSAVE" / "KXVAULT.CFG").find("Restoration"),
            std::string::npos);
}

TEST(EndToEnd, FullBackupMakesArchivesThatInfoZipTestsAndRestoreBringsBack) {
  Board b;
  WriteFullConfig(b);
  WriteSmallBoard(b);
  // Pauses end at keys: the completion wait.
  ProgramRun run = kx::e2e::RunWithPipes(b.Spec({"/B"}, "xxxx"));
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* zip :
       {"AUTOEXEC.ZIP", "MAINDAT.ZIP", "KX-MNU.ZIP", "CALLERS.ZIP", "KX-BBS.ZIP"}) {
    fs::path p = FindNoCase(b.d, zip);
    ASSERT_TRUE(fs::exists(p)) << zip;
    ProgramSpec unzip;
    unzip.program = "/usr/bin/unzip";
    // With -t, unzip reads every member and checks its CRC without extracting anything, so a
    // second ZIP implementation judges the archives.
    unzip.args = {"-t", p.string()};
    unzip.cwd = b.base;
    ProgramRun t = kx::e2e::RunWithPipes(unzip);
    EXPECT_EQ(t.status, 0) << zip << ": " << t.out;
  }
  EXPECT_TRUE(fs::exists(b.d / "KXVAULT.REF"));
  EXPECT_FALSE(fs::exists(b.d / "CONFIG.ZIP"));
  for (auto& e : fs::directory_iterator(b.c / "KXSAVE")) {
    // Extensions compare by exact letters here, so both spellings are needed to notice a work
    // archive left behind.
    EXPECT_NE(e.path().extension(), ".ZIP") << "work archive left: " << e.path();
    EXPECT_NE(e.path().extension(), ".zip") << "work archive left: " << e.path();
  }
  EXPECT_NE(run.out.find("Thank you for using KXVAULT"), std::string::npos);

  // Restore into the same board after losing the files.
  std::string users = kx::e2e::ReadText(b.c / "KX" / "USERS.DAT");
  // KXSAVE is left alone: its configuration tells the restore which drive holds the archives. The
  // contents of USERS.DAT were read before this point, as the original is gone from here on.
  fs::remove_all(b.c / "KX");
  fs::remove(b.c / "AUTOEXEC.BAT");
  ProgramRun r = kx::e2e::RunWithPipes(b.Spec({"/R"}, "yxxx"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kx::e2e::ReadText(b.c / "KX" / "USERS.DAT"), users);
  EXPECT_EQ(kx::e2e::ReadText(b.c / "KX" / "WORK" / "callers.log"), "caller 1\r\ncaller 2\r\n");
  EXPECT_TRUE(fs::exists(b.c / "AUTOEXEC.BAT"));
  // The settings file doubles as the activity log, and the restore adds to it, so the backup's
  // entry must still be there next to the new one.
  auto log = kx::e2e::ReadText(b.c / "KXSAVE" / "KXVAULT.CFG");
  EXPECT_NE(log.find("Backup was completed at "), std::string::npos);
  EXPECT_NE(log.find("KXVAULT Restoration completed at "), std::string::npos);
}

TEST(EndToEnd, UnmappedBackupDriveEndsInTheDriveMissingScreen) {
  Board b;
  // Drive G: has no folder behind it. The run has to show that on row 11 of the screen and also
  // record it in the log, which it can reach because C: is present.
  b.Write("KXSAVE/KXVAULT.CFG",
          "G\r\nY\r\nF\r\nMM-DD-YY\r\nN\r\nY\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\nC:\\KX\\DISPLAY\\\r\n"
          "r1\r\nr2\r\nr3\r\n");
  ProgramRun run = kx::e2e::RunWithPipes(b.Spec({"/B"}, "x"));
  EXPECT_EQ(run.status, 1) << "an error screen";
  auto dump = b.DumpLines();
  ASSERT_GE(dump.size(), 11u);
  EXPECT_NE(dump[10].find("Backup drive G: does not exist!"), std::string::npos) << dump[10];
  auto log = kx::e2e::ReadText(b.c / "KXSAVE" / "KXVAULT.CFG");
  EXPECT_NE(log.find("Backup drive G: not found at "), std::string::npos);
}

// ---- on a real terminal ----

namespace {

// A 25 by 80 libvterm terminal that turns the program's raw output back into a screen. It owns vt
// and frees it in the destructor; the screen pointer belongs to vt and ends with it. Feed the
// output first, then read rows and cursor, which count from 0 here.
struct VtermScreen {
  VTerm* vt;
  VTermScreen* screen;
  VtermScreen() {
    vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    // libvterm wants the screen reset before its first use; the 1 asks for a hard reset.
    vterm_screen_reset(screen, 1);
  }
  ~VtermScreen() { vterm_free(vt); }
  void Feed(const std::string& bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }
  VTermPos Cursor() {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    return pos;
  }
  std::string RowUtf8(int row) {
    std::string out;
    for (int col = 0; col < 80; ++col) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
      // A cell that was never written holds 0 in place of a character. It is read as a blank so
      // that the row matches the dump, which has a blank there.
      kx::AppendUtf8(out, cell.chars[0] ? cell.chars[0] : U' ');
    }
    return out;
  }
};

}  // namespace

TEST(EndToEnd, TerminalShowsTheSameScreenAsTheDump) {
  Board b;
  ProgramSpec spec = b.Spec({"/X"});
  spec.env["TERM"] = "xterm-256color";
  spec.env["COLORTERM"] = "truecolor";
  ProgramRun run = kx::e2e::RunOnPty(spec, "", std::chrono::milliseconds(0));
  EXPECT_EQ(run.status, 0);
  // That sequence switches to the alternate screen, whose contents vanish when a program leaves
  // it. The final screen is meant to stay visible after the exit.
  EXPECT_EQ(run.out.find("\x1b[?1049h"), std::string::npos) << "no alternate screen";
  VtermScreen vt;
  vt.Feed(run.out);
  auto dump = b.DumpLines();
  ASSERT_EQ(dump.size(), 51u);
  for (int row = 0; row < 25; ++row) {
    // Compares characters only; the dump's colour lines from index 25 on are not used here.
    EXPECT_EQ(vt.RowUtf8(row), dump[row]) << "row " << row + 1;
  }
}

TEST(EndToEnd, TerminationSignalRestoresAndReports) {
  Board b;
  ProgramSpec spec = b.Spec({"/B"});
  spec.env.erase("KXPATH");  // the path error screen waits 15 seconds
  spec.env["TERM"] = "xterm";
  // The signal comes after 300 ms, well inside the 15 second wait. The status follows the shell's
  // convention of 128 plus the signal number, 143 for SIGTERM.
  ProgramRun run = kx::e2e::RunOnPty(spec, "", std::chrono::milliseconds(300), SIGTERM);
  EXPECT_EQ(run.status, 128 + SIGTERM);
  auto dump = b.DumpLines();
  ASSERT_EQ(dump.size(), 51u);
  EXPECT_NE(dump[9].find("The path to KORVAX was not found in the DOS environment."),
            std::string::npos);
  // Colours reset at the end, and the shell's prompt goes below the frame,
  // not where the program's cursor stood.
  EXPECT_NE(run.out.rfind("\x1b[0m"), std::string::npos);
  VtermScreen vt;
  vt.Feed(run.out);
  // Row 24 counted from 0 is the last of the 25 rows. A line feed there would scroll the screen,
  // which the comparison of row 10 below would reveal.
  EXPECT_EQ(vt.Cursor().row, 24);
  EXPECT_EQ(vt.Cursor().col, 0);
  EXPECT_EQ(vt.RowUtf8(9), dump[9]) << "nothing scrolled";
}

TEST(EndToEnd, AltWithALetterIsAnExtendedKeyAtTheDriveQuestionAndTheReview) {
  struct Case {
    const char* name;
    bool configured;
    std::vector<std::string> writes;  // each one write to the terminal
    int row;
    std::string shown;  // on the final screen, which the signal leaves
  };
  const Case cases[] = {
      // Ignored at the drive question: D is taken after it, not Esc's abort.
      {"drive question", false, {"\x1bx", "d"}, 8, "Enter Drive letter to Back up to (A..H) D:\\"},
      // A wrong key at the review, not Esc's end nor the y of the dialogue.
      {"review", true, {"\x1by"}, 4, "\xE2\x89\xA1 Current Configuration \xE2\x89\xA1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    if (c.configured) WriteFullConfig(b);
    ProgramSpec spec = b.Spec({"/C"});
    spec.env["TERM"] = "xterm";
    const ProgramRun run =
        kx::e2e::RunOnPty(spec, c.writes, std::chrono::milliseconds(400), SIGTERM);
    // This status also shows that the keys did not end the program: had Esc been acted on, it
    // would have exited by itself before the signal.
    EXPECT_EQ(run.status, 128 + SIGTERM) << "still waiting when the signal came";
    const auto dump = b.DumpLines();
    ASSERT_EQ(dump.size(), 51u);
    EXPECT_NE(dump[c.row - 1].find(c.shown), std::string::npos) << dump[c.row - 1];
    // In the unconfigured case the dialogue was cut off, so no settings file may have appeared. In
    // the other case the test wrote the file itself, and the condition is false.
    EXPECT_FALSE(fs::exists(b.c / "KXSAVE" / "KXVAULT.CFG") && !c.configured);
  }
}

TEST(EndToEnd, ATerminalGetsNoByteOutsideAsciiUnlessItsLocaleIsUtf8) {
  // LC_ALL overrides LC_CTYPE, which overrides LANG. The fifth entry is therefore not a UTF-8
  // locale, although its LANG says so.
  const std::map<std::string, std::string> locales[] = {
      {{"LANG", "C"}},
      {{"LC_ALL", "C"}},
      {{"LC_ALL", "POSIX"}},
      {{"LANG", "en_US.ISO-8859-1"}},
      {{"LANG", "C.UTF-8"}, {"LC_CTYPE", "de_DE.ISO-8859-15"}},
      {},  // no locale at all
  };
  const char* terms[] = {"dumb", "", "no-such-terminal", "xterm", "vt100", "linux"};
  for (const auto& locale : locales) {
    for (const char* term : terms) {
      const std::string name =
          (locale.empty() ? "no locale" : locale.begin()->first + "=" + locale.begin()->second) +
          " TERM=" + term;
      SCOPED_TRACE(name);
      Board b;
      ProgramSpec spec = b.Spec({"/X"});
      spec.env["LANG"] = "";  // in place of the runner's C.UTF-8: no locale
      // Runs after LANG was emptied, so an entry with a LANG of its own puts it back and the
      // others keep the empty one.
      for (const auto& [k, v] : locale) spec.env[k] = v;
      if (*term) spec.env["TERM"] = term;
      const ProgramRun run = kx::e2e::RunOnPty(spec, "", std::chrono::milliseconds(0));
      EXPECT_EQ(run.status, 0);
      // The cast matters where char is signed: bytes from 0x80 up would be negative there, and the
      // count would stay 0 whatever was sent.
      const auto wide = std::count_if(run.out.begin(), run.out.end(),
                                      [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
      EXPECT_EQ(wide, 0) << "bytes above 0x7F";
      EXPECT_NE(run.out.find("KXVAULT v2.4 Command Line Switches"), std::string::npos);
    }
  }
  // Standard output that is a pipe keeps UTF-8 whatever the locale.
  Board b;
  ProgramSpec spec = b.Spec({"/X"});
  spec.env["LANG"] = "C";
  const ProgramRun run = kx::e2e::RunWithPipes(spec);
  EXPECT_NE(run.out.find("\u2261 KXVAULT v2.4 Command Line Switches"), std::string::npos);
}

TEST(EndToEnd, AnUnknownXtermKittyIsDrawnAsXtermWithALineSayingSo) {
  Board b;
  ProgramSpec spec = b.Spec({"/X"});
  spec.env["TERM"] = "xterm-kitty";
  const ProgramRun run = kx::e2e::RunOnPty(spec, "", std::chrono::milliseconds(0));
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\x1b[1;1H"), std::string::npos) << "drawn in place";
  VtermScreen vt;
  vt.Feed(run.out);
  const auto dump = b.DumpLines();
  ASSERT_EQ(dump.size(), 51u);
  for (int row = 7; row < 22; ++row) EXPECT_EQ(vt.RowUtf8(row), dump[row]) << "row " << row + 1;
  // Whether terminfo knows xterm-kitty depends on the machine, so the test asks the program's own
  // lookup. The note must appear exactly when the entry is missing; drawing in place and rows 8 to
  // 22 are expected either way.
  const bool known = kx::ReadTerminalCaps({"xterm-kitty", false, false, true}).known;
  const std::string line =
      "kxvault: TERM=xterm-kitty is not in terminfo; drawn as xterm-256color, built in";
  EXPECT_EQ(run.out.find(line) != std::string::npos, !known);
}
