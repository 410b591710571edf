// The command interpreter: COPY, RENAME, redirection and outside programs.
#include "platform/os/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "platform/terminal/platform.h"
#include "support/fake_devices.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using kx::testing::FakeDevices;
using kx::testing::TempDrives;

// C: and D: as temporary drives, C:\KXSAVE current, and a program folder
// holding a small script "tool" that reports its arguments, drive and folder.
class Commands : public ::testing::Test {
 protected:
  Commands() : pf{devices, MakeDos(), TextScreen(), {}, (drives.Base() / "bin").string()} {}

  Dos MakeDos() {
    drives.Map('C');
    drives.Map('D');
    fs::create_directories(drives.Root('C') / "KXSAVE");
    Dos dos(drives.Roots(), 'C');
    dos.ChangeDir("\\KXSAVE");
    return dos;
  }

  void WriteProgram(const std::string& name, const std::string& body) {
    drives.WriteProgram(name, body);
  }

  // Every screen row, trailing blanks dropped, joined by '|'.
  std::string ScreenRows() const {
    std::string out;
    for (int row = 1; row <= kScreenRows; ++row) {
      std::string text = pf.screen.RowText(row);
      text.erase(text.find_last_not_of(' ') + 1);
      if (!text.empty()) out += (out.empty() ? "" : "|") + text;
    }
    return out;
  }

  bool NoTempFilesLeft(char drive) const {
    for (const auto& e : fs::directory_iterator(drives.Root(drive))) {
      if (e.path().filename().string().starts_with(".kxcopy")) return false;
    }
    return true;
  }

  FakeDevices devices;
  TempDrives drives;
  Platform pf;
};

TEST_F(Commands, CopyIntoAFolderOrOntoAFileReplaces) {
  drives.WriteFile('C', "KXSAVE/KX-CLR.ZIP", "new archive");
  drives.WriteFile('D', "kx-clr.zip", "old");
  const auto r = RunCommandLine(pf, "COPY \\KXSAVE\\KX-CLR.ZIP D:\\");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(drives.ReadFile('D', "kx-clr.zip"), "new archive");  // the existing name kept
  EXPECT_FALSE(fs::exists(drives.Root('D') / "KX-CLR.ZIP"));
  EXPECT_EQ(ScreenRows(), "        1 file(s) copied");
  EXPECT_TRUE(NoTempFilesLeft('D'));

  EXPECT_EQ(RunCommandLine(pf, "copy kx-clr.zip D:\\OTHER.ZIP >NUL").status, 0);
  EXPECT_EQ(drives.ReadFile('D', "OTHER.ZIP"), "new archive");
  EXPECT_EQ(ScreenRows(), "        1 file(s) copied");  // nothing more shown

  EXPECT_EQ(RunCommandLine(pf, "COPY C:\\KXSAVE\\*.ZIP D: > C:\\KXSAVE\\COPY.LOG").status, 0);
  EXPECT_EQ(drives.ReadFile('C', "KXSAVE/COPY.LOG"), "        1 file(s) copied\r\n");
}

// A copy keeps the source's mode, but never opens up a file it replaces.
TEST_F(Commands, CopyIsNeverMoreOpenThanTheFileItReplaces) {
  struct Case {
    unsigned source;
    int target;  // -1: no file there
    unsigned copied;
  };
  for (const Case& c : {Case{0644, -1, 0644}, Case{0644, 0600, 0600}, Case{0644, 0640, 0640},
                        Case{0600, 0644, 0600}}) {
    SCOPED_TRACE(c.target);
    drives.WriteFile('C', "KXSAVE/WORKDAT.ZIP", "archive");
    fs::permissions(drives.Root('C') / "KXSAVE/WORKDAT.ZIP", fs::perms(c.source));
    fs::remove(drives.Root('D') / "WORKDAT.ZIP");
    if (c.target >= 0) {
      drives.WriteFile('D', "WORKDAT.ZIP", "old");
      fs::permissions(drives.Root('D') / "WORKDAT.ZIP", fs::perms(c.target));
    }
    ASSERT_EQ(RunCommandLine(pf, "COPY \\KXSAVE\\WORKDAT.ZIP D:\\ >NUL").status, 0);
    EXPECT_EQ(static_cast<unsigned>(fs::status(drives.Root('D') / "WORKDAT.ZIP").permissions()),
              c.copied);
  }
}

TEST_F(Commands, CopyFailuresAreReportedAndLeaveTheOldFile) {
  struct Case {
    const char* line;
    const char* reason;
  };
  drives.WriteFile('C', "KXSAVE/A.ZIP", "a");
  const Case cases[] = {
      {"COPY \\KXSAVE\\NONE.ZIP D:\\", "File not found - \\KXSAVE\\NONE.ZIP"},
      {"COPY \\KXSAVE\\A.ZIP E:\\", "Invalid drive specification"},
      {"COPY \\KXSAVE\\A.ZIP D:\\NODIR\\A.ZIP", "Path not found"},
      {"COPY \\KXSAVE\\A.ZIP \\KXSAVE\\a.zip", "File cannot be copied onto itself"},
      {"COPY", "Required parameter missing"},
  };
  for (const auto& c : cases) {
    const auto r = RunCommandLine(pf, c.line);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.reason, c.reason) << c.line;
  }
  EXPECT_EQ(drives.ReadFile('C', "KXSAVE/A.ZIP"), "a");

  // A write that fails half way (here a file size limit, as a full disk would)
  // keeps the older copy and leaves no temporary file.
  drives.WriteFile('C', "KXSAVE/BIG.ZIP", std::string(300000, 'x'));
  drives.WriteFile('D', "BIG.ZIP", "older");
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  rlimit small = before;
  small.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &small);
  const auto r = RunCommandLine(pf, "COPY \\KXSAVE\\BIG.ZIP D:\\ >NUL");
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(drives.ReadFile('D', "BIG.ZIP"), "older");
  EXPECT_TRUE(NoTempFilesLeft('D'));
}

TEST_F(Commands, RenameInTheSameFolder) {
  drives.WriteFile('C', "KXSAVE/KXVAULT.~~~", "purged");
  EXPECT_EQ(RunCommandLine(pf, "RENAME C:\\KXSAVE\\KXVAULT.~~~ KXVAULT.CFG").status, 0);
  EXPECT_EQ(drives.ReadFile('C', "KXSAVE/KXVAULT.CFG"), "purged");
  drives.WriteFile('C', "KXSAVE/OTHER.CFG", "");
  for (const char* line :
       {"REN C:\\KXSAVE\\NONE.~~~ KXVAULT.CFG", "ren \\kxsave\\other.cfg KXVAULT.CFG"}) {
    const auto r = RunCommandLine(pf, line);
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.reason, "Duplicate file name or file not found") << line;
  }
  EXPECT_EQ(drives.ReadFile('C', "KXSAVE/KXVAULT.CFG"), "purged");
}

TEST_F(Commands, AProgramPrintsOntoTheScreenAndInheritsTheDrives) {
  WriteProgram("tool",
               "echo \"args:$1|$2\"\n"
               "echo \"drive:$KXVAULT_CURRENT_DRIVE dir:$KXVAULT_CWD_C here:$(pwd)\"\n"
               "read line || echo no input\n");
  pf.screen.Locate(5, 1);
  const auto r = RunCommandLine(pf, "TOOL -ex \\KXSAVE\\X.ZIP");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(pf.screen.RowText(5).substr(0, 24), "args:-ex|\\KXSAVE\\X.ZIP  ");
  const std::string here = (drives.Root('C') / "KXSAVE").string();
  EXPECT_EQ(ScreenRows(),
            "args:-ex|\\KXSAVE\\X.ZIP|drive:C dir:\\KXSAVE here:" + here + "|no input");
  EXPECT_GE(devices.presented.size(), 1u);
}

// The interpreter on a record of its own: the screen is shown before the
// program starts, the program's pid is noted while it runs and taken back
// once it has ended, and its output goes through the screen hook.
TEST_F(Commands, TheHooksFollowAProgramFromStartToEnd) {
  WriteProgram("tool", "echo \"pid:$$\"\n");
  std::vector<std::string> events;
  std::string written;
  const CommandPlatform bare{
      .dos = pf.dos,
      .programDir = pf.programDir,
      .writeScreen = [&](std::string_view text) { written += text; },
      .showScreen = [&] { events.emplace_back("show"); },
      .childRunning = [&](int pid) { events.push_back("child:" + std::to_string(pid)); },
  };
  EXPECT_EQ(RunCommandLine(bare, "TOOL").status, 0);
  ASSERT_TRUE(written.starts_with("pid:")) << written;
  const std::string pid = written.substr(4, written.find_first_of("\r\n") - 4);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "show");
  EXPECT_EQ(events[1], "child:" + pid);
  EXPECT_EQ(events[events.size() - 2], "child:0");
  EXPECT_EQ(events.back(), "show");
}

// A failure's reason is the first line of standard error: a later line
// (here one that a name holding CR LF would make) cannot choose it.
TEST_F(Commands, StatusAndReasonOfAProgram) {
  WriteProgram("pkzip",
               "echo working\necho \"disk full\" >&2\nprintf 'A\\r\\nforged\\n' >&2\n"
               "echo >&2\nexit 4\n");
  WriteProgram("quiet", "exit 2\n");
  WriteProgram("killed", "kill -TERM $$\n");
  struct Case {
    const char* line;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {"PKZIP -ex A.ZIP >NUL", 4, "disk full"},
      {"pkzip.exe >NUL", 4, "disk full"},
      {"QUIET >NUL", 2, "exit status 2"},
      {"KILLED >NUL", 128 + SIGTERM, "exit status 143"},
      {"NOSUCHPROGRAM -x >NUL", 1, "Bad command or file name"},
  };
  for (const auto& c : cases) {
    const auto r = RunCommandLine(pf, c.line);
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.reason, c.reason) << c.line;
  }
  EXPECT_EQ(ScreenRows(), "");  // redirected: nothing shown, not even errors

  EXPECT_EQ(RunCommandLine(pf, "NOSUCHPROGRAM").status, 1);
  EXPECT_EQ(ScreenRows(), "Bad command or file name");
}

// Every line a program writes to standard error is kept, in order and
// whatever its status, with control characters escaped; a flood of lines is
// kept up to a bound and the rest counted.
TEST_F(Commands, EveryErrorLineIsKeptEscaped) {
  WriteProgram("noisy",
               "printf 'first\\tproblem\\r\\n\\033[31mred\\n   \\n\\302\\233c1 \\377bad\\n' >&2\n"
               "printf '\\303\\251t\\303\\251 done' >&2\n");
  WriteProgram("flood",
               "i=0; while [ $i -lt 30000 ]; do echo \"problem $i\"; i=$((i+1)); done >&2\n"
               "echo 'pkzip: 30000 problems' >&2; exit 1\n");
  const auto noisy = RunCommandLine(pf, "NOISY >NUL");
  EXPECT_EQ(noisy.status, 0);
  EXPECT_EQ(noisy.reason, "");
  EXPECT_EQ(noisy.errorLines,
            (std::vector<std::string>{"first\\tproblem", "\\x1b[31mred", "\\xc2\\x9bc1 \\xffbad",
                                      "\x82t\x82 done"}));

  const auto flood = RunCommandLine(pf, "FLOOD >NUL");
  EXPECT_EQ(flood.status, 1);
  EXPECT_EQ(flood.reason, "problem 0");
  ASSERT_FALSE(flood.errorLines.empty());
  EXPECT_EQ(flood.errorLines.front(), "problem 0");
  EXPECT_GT(flood.moreErrorLines, 0u);
  EXPECT_EQ(flood.errorLines.size() + flood.moreErrorLines, 30001u);
}

TEST_F(Commands, ProgramsAreFoundOnPathWithoutAShell) {
  // Found on PATH when not beside the executable; the arguments reach it
  // unchanged, with no shell to expand them.
  const fs::path other = drives.Base() / "path";
  fs::create_directories(other);
  std::ofstream(other / "Lister") << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n";
  fs::permissions(other / "Lister", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (other.string() + ":" + oldPath).c_str(), 1);
  const auto r = RunCommandLine(pf, "LISTER *.ZIP $HOME;rm > C:\\KXSAVE\\OUT.TXT");
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(drives.ReadFile('C', "KXSAVE/OUT.TXT"), "[*.ZIP]\n[$HOME;rm]\n");
}

}  // namespace
}  // namespace kx
