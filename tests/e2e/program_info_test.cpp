// --help and --version of the three programs: plain text on standard
// output and status 0 wherever they are run, before any drive or \KXSAVE is
// looked at; any other spelling keeps its usual meaning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/run_program.h"

namespace fs = std::filesystem;
using kx::e2e::ProgramRun;
using kx::e2e::ProgramSpec;

namespace {

// A program run in an empty folder with no drive map and no KXPATH.
ProgramRun RunBare(const std::string& program, const std::string& arg) {
  const fs::path empty = fs::temp_directory_path() / ("kxinfo-" + std::to_string(getpid()));
  fs::create_directories(empty);
  ProgramSpec spec;
  spec.program = std::string(KX_BIN_DIR) + "/" + program;
  spec.args = {arg};
  spec.cwd = empty;
  spec.env = {{"KXVAULT_DRIVE_C", (empty / "missing").string()}, {"KXVAULT_SOUND", "off"}};
  const ProgramRun r = kx::e2e::RunWithPipes(spec);
  fs::remove_all(empty);
  return r;
}

}  // namespace

TEST(ProgramInfo, HelpAndVersionAnswerBeforeAnyDriveIsLookedAt) {
  for (const std::string program : {"kxvault", "pkzip", "pkunzip"}) {
    SCOPED_TRACE(program);
    const ProgramRun help = RunBare(program, "--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: " + program + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("man " + program + "\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find('\x1b'), std::string::npos) << "plain text";

    const ProgramRun version = RunBare(program, "--version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.err, "");
    const std::string name = program == "kxvault" ? "kxvault " : program + " (kxvault) ";
    EXPECT_EQ(version.out, name + KX_PROJECT_VERSION + "\n");
  }
}

// Only the exact words are taken: any other spelling meets the usual
// start-up, here the working folder on no mapped drive.
TEST(ProgramInfo, OtherSpellingsKeepTheirUsualMeaning) {
  for (const auto& [program, arg] : {std::pair{"kxvault", "--HELP"},
                                     {"kxvault", "--versions"},
                                     {"pkzip", "--Help"},
                                     {"pkunzip", "--version2"}}) {
    SCOPED_TRACE(std::string(program) + " " + arg);
    const ProgramRun r = RunBare(program, arg);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lies on no mapped drive"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Usage: "), std::string::npos) << r.out;
  }
}
