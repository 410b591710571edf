// pkunzip -t refuses every name that extraction refuses before it writes:
// names leading into a kept-out folder, a name repeated in the archive, a
// file where the archive makes a folder, names no Linux file system holds.
#include <gtest/gtest.h>

#include "archiver_fixture.h"

namespace kx::ziptest {
namespace {

TEST(PkunzipTestNames, EveryNameExtractionRefusesIsAProblem) {
  const std::string kept = "refused: C:\\KXSAVE is kept out";
  const std::string repeated = "refused: the same name appears earlier in the archive";
  const std::string folder = "refused: a folder of that name exists";
  const std::string tooLong = "refused: a name of over 255 bytes, which no Linux file system holds";
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
    std::string refused;  // the entry's name as printed
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"into the kept-out folder", {{"KXSAVE/KXVAULT.CFG", "evil"}}, "KXSAVE/KXVAULT.CFG", kept},
      {"another letter case", {{"kxsave/kxvault.cfg", "evil"}}, "kxsave/kxvault.cfg", kept},
      {"a dot component", {{"./KXSAVE/x.txt", "evil"}}, "./KXSAVE/x.txt", kept},
      {"an empty component", {{"KXSAVE//x.txt", "evil"}}, "KXSAVE//x.txt", kept},
      {"backslashes", {{"KXSAVE\\x.txt", "evil"}}, "KXSAVE\\x.txt", kept},
      {"the folder entry", {{"KXSAVE/", ""}}, "KXSAVE/", kept},
      {"the exact host name",
       {{"x.txt", "evil", 0, false, ExactNameField("KXSAVE/KXVAULT.CFG")}},
       "KXSAVE/KXVAULT.CFG",
       kept},
      {"a repeated name", {{"A.TXT", "1"}, {"A.TXT", "2"}}, "A.TXT", repeated},
      {"repeated, folders in another case",
       {{"kx/A.TXT", "1"}, {"KX/A.TXT", "2"}},
       "KX/A.TXT",
       repeated},
      {"a file, then a folder of its name", {{"KX", "file"}, {"KX/A.TXT", "a"}}, "KX", folder},
      {"a folder, then a file of its name", {{"KX/A.TXT", "a"}, {"KX", "file"}}, "KX", folder},
      {"a folder entry, then a file", {{"KX/", ""}, {"KX", "file"}}, "KX", folder},
      // In a folder the run makes, where nothing is looked up on disk.
      {"in a new folder, a folder, then a file of its name",
       {{"NEW/KX/A.TXT", "a"}, {"NEW/KX", "file"}},
       "NEW/KX",
       folder},
      {"in a new folder, a file, then a folder of its name",
       {{"NEW/KX", "file"}, {"NEW/KX/A.TXT", "a"}},
       "NEW/KX",
       folder},
      {"a file name of 256 bytes", {{std::string(256, 'L'), "x"}}, std::string(256, 'L'), tooLong},
      {"a folder name of 256 bytes",
       {{std::string(256, 'F') + "/A.TXT", "x"}},
       std::string(256, 'F') + "/A.TXT",
       tooLong},
      {"a climb out", {{"../EVIL.TXT", "up"}}, "../EVIL.TXT", "refused: '..' in the path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    fs::create_directories(t.c / "KXSAVE");
    std::vector<RawEntry> entries = c.entries;
    entries.push_back({"GOOD.TXT", "fine"});
    Spit(t.d / "T.ZIP", RawZip(entries));
    const ProgramRun test = t.Pkunzip({"-t", "-kC:\\KXSAVE", "D:\\T.ZIP", "C:\\"});
    EXPECT_EQ(test.status, 1) << test.out << test.err;
    EXPECT_NE(test.out.find("   Testing: " + c.refused + "  " + c.reason + "\n"), std::string::npos)
        << test.out;
    EXPECT_NE(test.out.find("   Testing: GOOD.TXT  OK\n"), std::string::npos) << test.out;
    // Extraction refuses the same entry.
    const ProgramRun extract = t.Pkunzip({"-d", "-o", "-kC:\\KXSAVE", "D:\\T.ZIP", "C:\\"});
    EXPECT_EQ(extract.status, 1);
    EXPECT_NE(extract.err.find("pkunzip: D:\\T.ZIP: " + c.refused + ": "), std::string::npos)
        << extract.err;
  }
  // What extraction takes, -t takes: a file beside a folder whose name
  // differs in letter case, a name of 255 bytes, KXSAVE without -k.
  Drives t;
  Spit(t.d / "OK.ZIP", RawZip({{"kw", "file"},
                               {"KW/A.TXT", "a"},
                               {std::string(255, 'M'), "x"},
                               {"KXSAVE/NOTE.TXT", "n"}}));
  const ProgramRun r = t.Pkunzip({"-t", "D:\\OK.ZIP"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No errors detected in 1 archive\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kx::ziptest
