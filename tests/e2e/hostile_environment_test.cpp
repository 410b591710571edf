// The built programs in a hostile environment: standard descriptors closed
// or on a full device, and files that are not regular files planted where
// the programs read and write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/run_program.h"

namespace fs = std::filesystem;
using kx::e2e::ProgramRun;
using kx::e2e::ProgramSpec;

namespace {

constexpr const char* kFullSettings =
    "D\r\nY\r\nF\r\nMM-DD-YY\r\nN\r\nY\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\nC:\\KX\\DISPLAY\\\r\n"
    "r1\r\nr2\r\nr3\r\n";

struct Board : kx::e2e::TempDrives {
  Board() : TempDrives("kxhostile") {
    Write("KXSAVE/KXVAULT.CFG", kFullSettings);
    Write("AUTOEXEC.BAT", "@ECHO OFF\r\n");
    Write("KX/USERS.DAT", std::string(3000, 'u'));
    Write("KX/main.mnu", "Main menu\r\n");
    // The work and display folders exist, empty: a missing one fails a backup.
    fs::create_directories(c / "KX" / "WORK");
    fs::create_directories(c / "KX" / "DISPLAY");
  }
  // The program run through the shell with `redirection` applied to it.
  static ProgramSpec Redirected(ProgramSpec spec, const std::string& redirection) {
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + redirection, spec.program};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    spec.args = std::move(args);
    spec.program = "/bin/sh";
    spec.timeout = std::chrono::seconds(30);
    return spec;
  }
  ProgramSpec Archiver(const std::string& name, std::vector<std::string> args) const {
    ProgramSpec spec = Kxvault(std::move(args));
    spec.program = std::string(KX_BIN_DIR) + "/" + name;
    return spec;
  }
};

ProgramRun UnzipTest(const fs::path& archive) {
  ProgramSpec unzip;
  unzip.program = "/usr/bin/unzip";
  unzip.args = {"-t", archive.string()};
  unzip.cwd = archive.parent_path();
  return kx::e2e::RunWithPipes(unzip);
}

}  // namespace

// A closed standard input is the end of input, as /dev/null is: the key
// waits end instead of polling whatever file took descriptor 0, and a run
// whose input ended before its work was done exits with 1.
TEST(HostileEnvironment, ClosedStandardInputEndsTheKeyWaits) {
  struct Case {
    std::vector<std::string> args;
    const char* screenText;
  };
  const Case cases[] = {
      {{"/R"}, "You have requested KXVAULT to Restore KORVAX Data"},
      {{"/C"}, "Do you wish to change your Backup details? (Y/N)"},
  };
  for (const Case& c : cases) {
    Board b;
    const ProgramRun run = kx::e2e::RunWithPipes(Board::Redirected(b.Kxvault(c.args), "<&-"));
    EXPECT_EQ(run.status, 1) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.err.find("input ended"), std::string::npos) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.out.find(c.screenText), std::string::npos) << c.args[0] << ": " << run.out;
  }
}

// The archivers with standard descriptors closed: the archive and the
// extracted files, opened where the closed descriptors were, stay whole.
TEST(HostileEnvironment, ArchiversWithClosedStandardDescriptorsKeepTheirFilesWhole) {
  for (const char* redirection : {"<&- >&-", ">&- 2>&-"}) {
    Board b;
    const ProgramRun zip = kx::e2e::RunWithPipes(Board::Redirected(
        b.Archiver("pkzip", {"-ex", "D:\\T.ZIP", "-P", "C:\\KX\\*.*"}), redirection));
    EXPECT_EQ(zip.status, 0) << redirection << ": " << zip.err;
    ASSERT_TRUE(fs::exists(b.d / "T.ZIP")) << redirection;
    EXPECT_EQ(UnzipTest(b.d / "T.ZIP").status, 0) << redirection;

    fs::remove_all(b.c / "KX");
    const ProgramRun unzip = kx::e2e::RunWithPipes(
        Board::Redirected(b.Archiver("pkunzip", {"-d", "-o", "D:\\T.ZIP", "C:\\"}), redirection));
    EXPECT_EQ(unzip.status, 0) << redirection << ": " << unzip.err;
    EXPECT_EQ(kx::e2e::ReadText(b.c / "KX" / "USERS.DAT"), std::string(3000, 'u')) << redirection;
  }
}

// Standard output on a full device: the final screen and the report are
// lost, so no command ends with status 0, whatever it did.
TEST(HostileEnvironment, OutputThatCannotBeWrittenFailsEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    const char* keys;
  };
  const Case cases[] = {{{"/B"}, "xxxx"}, {{"/R"}, "yxxx"}, {{"/L"}, "xxxx"}, {{"/X"}, ""}};
  for (const Case& c : cases) {
    Board b;
    const ProgramRun run =
        kx::e2e::RunWithPipes(Board::Redirected(b.Kxvault(c.args, c.keys), ">/dev/full"));
    EXPECT_EQ(run.status, 1) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.err.find("kxvault: cannot write standard output: No space left on device"),
              std::string::npos)
        << c.args[0] << ": " << run.err;
  }
  Board b;
  const ProgramRun zip = kx::e2e::RunWithPipes(Board::Redirected(
      b.Archiver("pkzip", {"-ex", "D:\\T.ZIP", "-P", "C:\\KX\\*.*"}), ">/dev/full"));
  EXPECT_EQ(zip.status, 1) << zip.err;
  EXPECT_NE(zip.err.find("pkzip: cannot write standard output"), std::string::npos) << zip.err;
}

// A FIFO planted by another user on a shared backup drive (or in the work
// folder) is never opened as a file: no run waits on it, and where the run
// needed the file the reason is named.
TEST(HostileEnvironment, PlantedFifosNeverMakeARunWait) {
  struct Case {
    const char* name;
    const char* fifo;  // below the base folder (c/ or d/)
    const char* procedure;
    std::vector<std::string> args;
    std::string keys;
    int status;
    const char* errText;  // on standard error, or nullptr
    const char* logText;  // in the activity log, or nullptr
  };
  const Case cases[] = {
      {"marker",
       "d/KXVAULT.REF",
       "F",
       {"/B"},
       "xxxx",
       1,
       "KXVAULT.REF: not a regular file",
       "Path access error. Directory not found or duplicated! "},
      {"run lock",
       "c/KXSAVE/KXVAULT.LCK",
       "F",
       {"/B"},
       "xxxx",
       0,
       nullptr,
       "Backup was completed at "},
      {"archive to freshen",
       "d/MAINDAT.ZIP",
       "I",
       {"/B"},
       "xxxx",
       1,
       "MAINDAT.ZIP: not a file",
       "KXVAULT procedure completed with errors at "},
      {"archive to restore",
       "d/ZZZ.ZIP",
       "F",
       {"/R"},
       "yxxx",
       0,
       nullptr,
       "KXVAULT Restoration completed at "},
  };
  for (const Case& c : cases) {
    Board b;
    std::string settings = kFullSettings;
    settings[6] = c.procedure[0];  // line 3
    b.Write("KXSAVE/KXVAULT.CFG", settings);
    if (c.args[0] == "/R" || c.procedure[0] == 'I') {  // a backup made before the FIFO
      ASSERT_EQ(kx::e2e::RunWithPipes(b.Kxvault({"/B"}, "xxxx")).status, 0) << c.name;
      b.Write("KXSAVE/KXVAULT.CFG", settings);
    }
    // The backup drive is shared: anyone may make names in it.
    fs::permissions(b.d, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(b.c / "KXSAVE", fs::perms::all | fs::perms::sticky_bit);
    const fs::path fifo = b.base / c.fifo;
    fs::remove(fifo);
    ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups mkfifo '" +
                           fifo.string() + "' 2>/dev/null || mkfifo '" + fifo.string() + "'")
                              .c_str()),
              0);
    ProgramSpec spec = b.Kxvault(c.args, c.keys);
    spec.timeout = std::chrono::seconds(30);
    const ProgramRun run = kx::e2e::RunWithPipes(spec);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    if (c.errText != nullptr) {
      EXPECT_NE(run.err.find(c.errText), std::string::npos) << c.name << ": " << run.err;
    }
    const std::string log = kx::e2e::ReadText(b.c / "KXSAVE" / "KXVAULT.CFG");
    if (c.logText != nullptr) {
      EXPECT_NE(log.find(c.logText), std::string::npos) << c.name << ": " << log;
    }
    EXPECT_TRUE(fs::is_fifo(fifo)) << c.name << ": the FIFO stays as it was";
  }
}
