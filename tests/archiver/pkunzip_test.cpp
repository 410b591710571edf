// pkunzip: restoring into an existing tree, Info-ZIP archives, and a table
// of hostile or damaged archives that must not reach beyond the destination.
#include <gtest/gtest.h>
#include <unistd.h>

#include "archiver_fixture.h"

namespace kx::ziptest {
namespace {

// Folders are found ignoring letter case (an exact match first); a file
// is written under the spelling its entry stores, beside a file whose name
// differs only in case.
TEST(Pkunzip, FoldersMatchIgnoringCaseFilesKeepTheirStoredSpelling) {
  Drives t;
  Spit(t.c / "KX/WORK/USERS.DAT", "users from the backup");
  Spit(t.c / "KX/WORK/NEW.DAT", "new");
  SetMtime(t.c / "KX/WORK/USERS.DAT", 1234567891);
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\WORKDAT.ZIP", "-P", "C:\\KX\\WORK\\*.DAT"}).status, 0);
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\OTHER.ZIP", "-P", "C:\\KX\\WORK\\NEW.DAT"}).status, 0);
  fs::remove_all(t.c / "KX");
  Spit(t.c / "kx/work/users.dat", "current users");
  const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\*.ZIP", "C:\\"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Snapshot(t.c),
            (std::map<std::string, std::string>{{"kx/", ""},
                                                {"kx/work/", ""},
                                                {"kx/work/NEW.DAT", "new"},
                                                {"kx/work/USERS.DAT", "users from the backup"},
                                                {"kx/work/users.dat", "current users"}}));
  EXPECT_EQ(Mtime(t.c / "kx/work/USERS.DAT"), 1234567891);
}

TEST(Pkunzip, ExtractsInfoZipArchives) {
  Drives t;
  Spit(t.d / "src/KX/DISPLAY/WELCOME.BBS", "\x1b[2J\x1b[1;33mWelcome\r\n");
  Spit(t.d / "src/KX/DISPLAY/EMPTY.BBS", "");
  std::string big(3u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  Spit(t.d / "src/KX/HOME/BIG.DAT", big);
  SetMtime(t.d / "src/KX/HOME/BIG.DAT", 1300000000);
  // Deflate, and bzip2 (whose entries pkunzip decodes itself).
  for (const std::string method : {"deflate", "bzip2"}) {
    SCOPED_TRACE(method);
    fs::remove_all(t.c / "KX");
    ASSERT_EQ(Shell(t.d / "src", "zip -q -9 -r -Z " + method + " ../INFOZIP.ZIP KX"), 0);
    const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\INFOZIP.ZIP", "C:\\"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(t.c / "KX/DISPLAY/WELCOME.BBS"), "\x1b[2J\x1b[1;33mWelcome\r\n");
    EXPECT_EQ(Slurp(t.c / "KX/DISPLAY/EMPTY.BBS"), "");
    EXPECT_EQ(Slurp(t.c / "KX/HOME/BIG.DAT"), big);
    EXPECT_EQ(Mtime(t.c / "KX/HOME/BIG.DAT"), 1300000000);
    if (method == "deflate") fs::remove(t.d / "INFOZIP.ZIP");
  }

  // Without -o an existing file is kept; without -d paths are dropped.
  Spit(t.c / "KX/HOME/BIG.DAT", "mine");
  EXPECT_EQ(t.Pkunzip({"-d", "D:\\INFOZIP.ZIP", "C:\\"}).status, 0);
  EXPECT_EQ(Slurp(t.c / "KX/HOME/BIG.DAT"), "mine");
  fs::create_directories(t.c / "FLAT");
  EXPECT_EQ(t.Pkunzip({"-o", "D:\\INFOZIP", "C:\\FLAT"}).status, 0);
  EXPECT_EQ(Slurp(t.c / "FLAT/BIG.DAT"), big);
}

// Every hostile archive is extracted into D:\DEST beside D:\SENTINEL, which
// must stay as it was; the good entry next to the bad one still arrives.
// DEST holds links into SENTINEL that another user owns, which are never
// followed.
TEST(Pkunzip, HostileArchivesStayInsideTheDestination) {
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;  // GOOD.TXT is added after them
    int status;
  };
  Drives probe;  // only for the absolute host path of a sentinel
  const std::string absoluteSentinel = (probe.d / "SENTINEL/evil.txt").string();
  const auto exact = [](const char* name, const std::string& path) {
    return RawEntry{name, "x", 0, false, ExactNameField(path)};
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{"../SENTINEL/evil.txt", "x"}}, 1},
      {"dot-dot inside", {{"sub/../../SENTINEL/evil.txt", "x"}}, 1},
      {"backslash dot-dot", {{"..\\SENTINEL\\evil.txt", "x"}}, 1},
      {"absolute", {{"/SENTINEL/evil.txt", "x"}}, 1},
      {"absolute host path", {{absoluteSentinel, "x"}}, 1},
      {"backslash absolute", {{"\\SENTINEL\\evil.txt", "x"}}, 1},
      {"drive letter", {{"D:\\SENTINEL\\evil.txt", "x"}}, 1},
      {"drive letter, relative", {{"D:..\\SENTINEL\\evil.txt", "x"}}, 1},
      {"symlink entry, then a file through it",
       {{"lnk", "../SENTINEL", 0120777}, {"lnk/evil.txt", "x"}},
       1},
      {"through another user's link", {{"via/evil.txt", "x"}}, 1},
      {"through another user's link, other case", {{"VIA/evil.txt", "x"}}, 1},
      {"onto another user's link", {{"target.txt", "new"}}, 1},
      {"duplicate names", {{"dup.txt", "first"}, {"dup.txt", "second"}}, 1},
      {"CRC damaged, good copy on disk kept", {{"keep.txt", "damaged", 0, true}}, 1},
      // Taken as they are: the host allows these names.
      {"control bytes and wildcards", {{"evil\x01.txt", "x"}, {"a\nb?*.txt", "x"}}, 0},
      // An exact host name that is not a plain relative path is passed
      // over for the stand-in name; in one that is, a backslash is part of
      // the name.
      {"exact name with dot-dot", {exact("x.txt", "../SENTINEL/evil.txt")}, 0},
      {"exact name absolute", {exact("y.txt", absoluteSentinel)}, 0},
      {"exact name through another user's link", {exact("z.txt", "via/evil.txt")}, 1},
      {"exact name with backslashes", {exact("w.txt", "..\\SENTINEL\\evil.txt")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Spit(t.d / "SENTINEL/keep.txt", "sentinel");
    Spit(t.d / "DEST/keep.txt", "good");
    fs::create_directory_symlink("../SENTINEL", t.d / "DEST/via");
    fs::create_symlink("../SENTINEL/keep.txt", t.d / "DEST/target.txt");
    for (const char* link : {"DEST/via", "DEST/target.txt"})
      ASSERT_EQ(::lchown((t.d / link).c_str(), 65534, 65534), 0);
    std::vector<RawEntry> entries = c.entries;
    entries.push_back({"GOOD.TXT", "fine"});
    Spit(t.d / "EVIL.ZIP", RawZip(entries));
    const auto sentinel = Snapshot(t.d / "SENTINEL");
    const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\EVIL.ZIP", "D:\\DEST"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Snapshot(t.d / "SENTINEL"), sentinel);
    EXPECT_EQ(Slurp(t.d / "DEST/keep.txt"), "good");
    EXPECT_TRUE(fs::exists(t.d / "DEST/GOOD.TXT"));
    EXPECT_TRUE(fs::is_symlink(t.d / "DEST/target.txt"));
    for (const auto& e : fs::directory_iterator(t.d / "DEST")) {
      EXPECT_EQ(e.path().filename().string().find(".kxtmp."), std::string::npos)
          << "temporary file left";
    }
    if (c.status != 0) {
      EXPECT_NE(r.LastErrLine().find("problem"), std::string::npos) << r.err;
    }
    if (std::string(c.what) == "duplicate names") {
      EXPECT_EQ(Slurp(t.d / "DEST/dup.txt"), "first");
    }
  }
  // Where the exact names go.
  Drives t;
  fs::create_directories(t.d / "DEST");
  Spit(t.d / "EXACT.ZIP",
       RawZip({exact("x.txt", "../evil.txt"), exact("w.txt", "..\\..\\evil.txt")}));
  ASSERT_EQ(t.Pkunzip({"-d", "-o", "D:\\EXACT.ZIP", "D:\\DEST"}).status, 0);
  EXPECT_EQ(Snapshot(t.d / "DEST"),
            (std::map<std::string, std::string>{{"x.txt", "x"}, {"..\\..\\evil.txt", "x"}}));
}

// Archives are extracted in parallel, but a file named by two of them ends
// up as if they had been extracted one after the other, in name order.
TEST(Pkunzip, LaterArchiveWinsForTheSameFileWhateverItsFoldersCase) {
  Drives t;
  Spit(t.c / "KX/USERS.DAT", "from A");
  Spit(t.c / "KX/OTHER.DAT", "other");
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\A.ZIP", "-P", "C:\\KX\\*.DAT"}).status, 0);
  fs::remove_all(t.c / "KX");
  Spit(t.c / "kx/USERS.DAT", "from B");
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\B.ZIP", "-P", "C:\\kx\\USERS.DAT"}).status, 0);
  fs::remove_all(t.c / "kx");
  struct Case {
    const char* options;
    const char* users;
  };
  for (const Case& c : {Case{"-do", "from B"}, Case{"-d", "from A"}}) {
    SCOPED_TRACE(c.options);
    fs::remove_all(t.c / "OUT");
    fs::create_directories(t.c / "OUT");
    const ProgramRun r = t.Pkunzip({c.options, "D:\\*.ZIP", "C:\\OUT"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Snapshot(t.c / "OUT"),
              (std::map<std::string, std::string>{
                  {"KX/", ""}, {"KX/OTHER.DAT", "other"}, {"KX/USERS.DAT", c.users}}));
  }
  // A later archive's folder where an earlier one put a file is refused.
  Spit(t.c / "kx", "a file named kx");
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\0.ZIP", "C:\\kx"}).status, 0);
  fs::remove_all(t.c / "OUT");
  fs::create_directories(t.c / "OUT");
  const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\*.ZIP", "C:\\OUT"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Snapshot(t.c / "OUT"), (std::map<std::string, std::string>{{"kx", "a file named kx"}}));
}

// The caller keeps only the last line of standard error, so it names the
// count and the first problem itself.
TEST(Pkunzip, SummaryLineNamesTheFirstProblem) {
  Drives t;
  Spit(t.c / "W/A.DAT", "a");
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\KX-BAT.ZIP", "C:\\W\\A.DAT"}).status, 0);
  Spit(t.d / "KX-MNU.ZIP", "not a zip");
  Spit(t.d / "KX-QUE.ZIP", "nor this");
  fs::create_directories(t.c / "OUT");
  const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\*.ZIP", "C:\\OUT"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Slurp(t.c / "OUT/A.DAT"), "a");
  EXPECT_EQ(r.LastErrLine().rfind(
                "pkunzip: 2 problems in 3 archives; first: D:\\KX-MNU.ZIP: not a valid archive", 0),
            0u)
      << r.err;
}

TEST(Pkunzip, DamagedArchivesAndMissingOnesFail) {
  Drives t;
  Spit(t.c / "W/A.DAT", std::string(100000, 'a'));
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\GOOD.ZIP", "C:\\W\\A.DAT"}).status, 0);
  const std::string good = Slurp(t.d / "GOOD.ZIP");
  Spit(t.d / "TRUNC.ZIP", good.substr(0, good.size() - 30));
  std::string flipped = good;
  flipped[60] = static_cast<char>(flipped[60] ^ 0x55);  // inside the deflate data
  Spit(t.d / "FLIPPED.ZIP", flipped);
  // A bzip2 entry of several pieces with a byte of its second piece changed.
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i)
    text += "CALLER " + std::to_string(i * 7919 % 100003) + "\r\n";
  Spit(t.c / "W/B.DAT", text);
  ASSERT_EQ(t.Pkzip({"-eb", "-j3", "D:\\BZ.ZIP", "C:\\W\\B.DAT"}).status, 0);
  std::string bz = Slurp(t.d / "BZ.ZIP");
  const std::size_t mid = bz.size() / 2;
  bz[mid] = static_cast<char>(bz[mid] ^ 0x10);
  Spit(t.d / "BZFLIP.ZIP", bz);
  fs::create_directories(t.c / "OUT");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"-d", "-o", "D:\\TRUNC.ZIP", "C:\\OUT"}, 1},
      {{"-d", "-o", "D:\\FLIPPED.ZIP", "C:\\OUT"}, 1},
      {{"-d", "-o", "D:\\BZFLIP.ZIP", "C:\\OUT"}, 1},
      {{"-d", "-o", "D:\\NONE.ZIP", "C:\\OUT"}, 1},
      {{"-d", "-o", "E:\\*.ZIP", "C:\\OUT"}, 1},
      {{"-d", "-o", "D:\\GOOD.ZIP", "C:\\NOWHERE\\"}, 1},
      {{"-q", "D:\\GOOD.ZIP"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    const ProgramRun r = t.Pkunzip(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.LastErrLine().empty());
    EXPECT_FALSE(fs::exists(t.c / "OUT/A.DAT"));
    EXPECT_FALSE(fs::exists(t.c / "OUT/B.DAT"));
  }
}

}  // namespace
}  // namespace kx::ziptest
