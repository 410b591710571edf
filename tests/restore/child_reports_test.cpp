// What kxvault logs of a failed extraction whose messages name hostile
// entries: the log never receives a raw control byte, and the reason it
// gives is the child's first problem, not a line that a name made.
#include <filesystem>
#include <fstream>

#include "archiver/archiver_fixture.h"
#include "backup/board_fixture.h"

namespace kx::testing {
namespace {

// The first byte of the log that is a control character other than the
// CR LF ending each line, with its neighbours; empty when there is none.
std::string RawControl(const std::string& log) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto c = static_cast<unsigned char>(log[i]);
    const bool lineEnd = (c == '\r' && i + 1 < log.size() && log[i + 1] == '\n') ||
                         (c == '\n' && i > 0 && log[i - 1] == '\r');
    if ((c < 0x20 && !lineEnd) || c == 0x7F) return log.substr(i < 30 ? 0 : i - 30, 60);
  }
  return {};
}

TEST(ChildReports, HostileNamesNeitherReachTheLogRawNorChooseTheReason) {
  const std::string osc52 = "\x1b]52;c;cm0gLXJmIH4=\x07";
  struct Case {
    const char* what;
    const char* standIn;     // a pkunzip of the test's own, or none for the real one
    std::string firstEntry;  // how the first entry of the failure starts
  };
  const std::vector<Case> cases = {
      // The real pkunzip on an archive whose refused names hold OSC 52 and
      // CR LF with a forged reason after them.
      {"pkunzip", nullptr,
       " - pkunzip: D:\\EVIL.ZIP: KX/\\x1b]52;c;cm0gLXJmIH4=\\x07: refused: a link"},
      // A child that prints such names raw: its first line is its reason.
      {"a child printing raw names",
       "printf 'pkunzip: D:\\\\EVIL.ZIP: KX/\\033]52;c;cm0gLXJmIH4=\\007: disk full\\n' >&2\n"
       "printf 'pkunzip: D:\\\\EVIL.ZIP: A\\r\\nFORGED\\r\\n\\033]0;title\\007\\n' >&2\n"
       "printf 'FORGED' >&2; exit 1\n",
       " - pkunzip: D:\\EVIL.ZIP: KX/\\x1b]52;c;cm0gLXJmIH4=\\x07: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    board.WriteConfig({});
    const auto link = [](const std::string& name) {
      return ziptest::RawEntry{"link", "target", 0120777, false, ziptest::ExactNameField(name)};
    };
    board.drives.WriteFile(
        'D', "EVIL.ZIP",
        ziptest::RawZip({link("KX/" + osc52), link("A\r\nFORGED"), {"GOOD.TXT", "fine"}}));
    if (c.standIn != nullptr) {
      board.programDir = (board.drives.Base() / "stand-in").string();
      std::filesystem::create_directories(board.programDir);
      const auto program = std::filesystem::path(board.programDir) / "pkunzip";
      std::ofstream(program) << "#!/bin/sh\n" << c.standIn;
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    board.Run({"/R"}, {"Y", "x"});
    const std::string log = board.drives.ReadFile('C', "KXSAVE/KXVAULT.CFG");
    EXPECT_EQ(RawControl(log), "");
    const std::vector<std::string> texts = board.LogTexts();
    const auto failed = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("Command failed: PKUNZIP ");
    });
    ASSERT_NE(failed, texts.end()) << ::testing::PrintToString(texts);
    EXPECT_NE(failed->find(c.firstEntry), std::string::npos) << *failed;
    for (const std::string& t : texts) EXPECT_FALSE(t.starts_with("FORGED")) << t;
  }
}

}  // namespace
}  // namespace kx::testing
