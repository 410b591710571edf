// Archives of many entries: every entry is listed, tested, extracted and
// kept, and a name that repeats within a large catalogue is still found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "archiver_fixture.h"

namespace kx::ziptest {
namespace {

constexpr int kEntries = 20000;

// Entry i: "Dfff/Fiiiiii.DAT" in one of 200 folders, holding its own name.
std::vector<RawEntry> ManyEntries() {
  std::vector<RawEntry> entries;
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "D%03d/F%06d.DAT", i % 200, i);
    entries.push_back({name, name});
  }
  return entries;
}

std::size_t Lines(const std::string& text, const std::string& holding) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(holding, at)) != std::string::npos; at += holding.size())
    ++n;
  return n;
}

TEST(ManyEntries, ListedTestedAndExtractedWithRepeatedNamesRefused) {
  Drives t;
  std::vector<RawEntry> entries = ManyEntries();
  // Repeats of earlier names, far from them in the catalogue: the same
  // path, and the same path with its folder in another case. A name that
  // differs in the file's case is a file of its own.
  entries.push_back({"D007/F000007.DAT", "repeat"});
  entries.push_back({"d009/F000009.DAT", "repeat in another case"});
  entries.push_back({"D011/f000011.dat", "its own file"});
  Spit(t.d / "MANY.ZIP", RawZip(entries));

  const ProgramRun list = t.Pkunzip({"-v", "D:\\MANY.ZIP"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(Lines(list.out, ".DAT\n") + Lines(list.out, ".dat\n"), entries.size());
  EXPECT_NE(list.out.find(std::to_string(entries.size()) + " entries"), std::string::npos);
  // -t refuses the two repeats, as extraction does.
  const ProgramRun test = t.Pkunzip({"-t", "D:\\MANY.ZIP"});
  EXPECT_EQ(test.status, 1) << test.err;
  EXPECT_NE(test.out.find("2 errors detected in 1 archive\n"), std::string::npos) << test.err;
  EXPECT_NE(test.err.find("pkunzip: D:\\MANY.ZIP: d009/F000009.DAT: refused: the same name "
                          "appears earlier in the archive\n"),
            std::string::npos)
      << test.err;

  fs::create_directories(t.c / "OUT");
  const ProgramRun r = t.Pkunzip({"-d", "D:\\MANY.ZIP", "C:\\OUT"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pkunzip: D:\\MANY.ZIP: d009/F000009.DAT: refused: the same name "
                       "appears earlier in the archive\n"
                       "pkunzip: 2 problems in 1 archive; first: D:\\MANY.ZIP: D007/F000007.DAT: "
                       "refused: the same name appears earlier in the archive\n"),
            std::string::npos)
      << r.err;
  std::map<std::string, std::string> want;
  for (int f = 0; f < 200; ++f) {
    char folder[8];
    std::snprintf(folder, sizeof folder, "D%03d/", f);
    want[folder] = "";
  }
  for (std::size_t i = 0; i < kEntries; ++i) want[entries[i].name] = entries[i].data;
  want["D011/f000011.dat"] = "its own file";
  EXPECT_TRUE(Snapshot(t.c / "OUT") == want);
  EXPECT_EQ(Lines(r.out, " Inflating: "), want.size() - 200);
}

TEST(ManyEntries, PkzipKeepsEveryEntryWhenAddingAndReplacing) {
  Drives t;
  const std::vector<RawEntry> entries = ManyEntries();
  Spit(t.d / "MANY.ZIP", RawZip(entries));
  Spit(t.c / "D005/F000005.DAT", "replaced");
  Spit(t.c / "D005/NEW.DAT", "added");
  const ProgramRun r =
      t.Pkzip({"D:\\MANY.ZIP", "-P", "C:\\D005\\F000005.DAT", "C:\\D005\\NEW.DAT"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 added, 1 replaced"), std::string::npos) << r.out;
  std::map<std::string, std::string> want;
  for (const RawEntry& e : entries) want[e.name] = e.data;
  want["D005/F000005.DAT"] = "replaced";
  want["D005/NEW.DAT"] = "added";
  EXPECT_TRUE(ReadArchive(t.d / "MANY.ZIP") == want);
}

}  // namespace
}  // namespace kx::ziptest
