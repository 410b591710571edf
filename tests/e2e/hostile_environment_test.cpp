// The built programs in a hostile environment: standard descriptors closed
// or on a full device, and files that are not regular files planted where
// the programs read and write.
#include <gtest/gtest.h>
#include <unistd.h>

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
  }
  // The spec run through the shell with `redirection` applied to it.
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
// waits end instead of polling whatever file took descriptor 0.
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
    EXPECT_EQ(run.status, 0) << c.args[0] << ": " << run.err;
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
