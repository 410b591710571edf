// pkunzip: restoring into an existing tree, Info-ZIP archives, and a table
// of hostile or damaged archives that must not reach beyond the destination.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "archiver_fixture.h"
#include "lib/bzip2_pieces.h"
#include "lib/zip_records.h"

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

// An extended timestamp as a central extra field.
std::string Stamp(std::uint32_t mtime) {
  std::string f;
  Le(f, 0x5455, 2);
  Le(f, 5, 2);
  Le(f, 1, 1);
  Le(f, mtime, 4);
  return f;
}

// With -s, a file several archives hold comes from one of them: an archive
// of the set (the exact spelling first, else every case twin), else the
// newest entry, else the later name; the others' entries are passed over
// with a note, and nothing counts as a problem.
TEST(Pkunzip, ChoiceAmongArchivesHoldingTheSameFile) {
  struct Archive {
    const char* name;
    std::uint32_t mtime;
  };
  struct Case {
    const char* what;
    std::vector<Archive> archives;  // each holds X.DAT with its name as content
    const char* option;
    const char* from;
  };
  const std::vector<Case> cases = {
      {"exact spelling over its twin",
       {{"SET.ZIP", 100}, {"set.zip", 900}},
       "-sSET.ZIP",
       "SET.ZIP"},
      {"twins both of the set: the newer",
       {{"Set.zip", 900}, {"set.zip", 100}},
       "-sSET.ZIP",
       "Set.zip"},
      {"set over a newer other", {{"A.ZIP", 900}, {"B.ZIP", 100}}, "-sx.zip,B.ZIP", "B.ZIP"},
      {"no set: the newer over a later name", {{"A.ZIP", 900}, {"B.ZIP", 100}}, "-s", "A.ZIP"},
      {"equal times: the later name", {{"A.ZIP", 500}, {"B.ZIP", 500}}, "-s", "B.ZIP"},
      {"without -s: the later name", {{"A.ZIP", 900}, {"B.ZIP", 100}}, "-d", "B.ZIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    for (const Archive& a : c.archives)
      Spit(t.d / a.name, RawZip({{"X.DAT", a.name, 0, false, Stamp(a.mtime)}}));
    const ProgramRun r = t.Pkunzip({"-o", c.option, "D:\\*.ZIP", "C:\\OUT\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(t.c / "OUT/X.DAT"), c.from);
    EXPECT_EQ(r.err.find("pkunzip: note: C:\\OUT\\X.DAT is in D:\\" + std::string(c.from)) ==
                  std::string::npos,
              std::string(c.option) == "-d")
        << r.err;
  }
}

// Archives that cannot be read are named with the reason, not "not found".
TEST(Pkunzip, LinksNotToBeFollowedAreNamedAsSuch) {
  Drives t;
  Spit(t.d / "REAL.ZIP", RawZip({{"A.TXT", "a"}}));
  fs::create_symlink("GONE.ZIP", t.d / "DANGLING.ZIP");
  std::vector<std::string> expected = {"pkunzip: D:\\DANGLING.ZIP: not read: dangling link"};
  if (::geteuid() == 0) {
    fs::create_symlink("REAL.ZIP", t.d / "THEIRS.ZIP");
    ASSERT_EQ(::lchown((t.d / "THEIRS.ZIP").c_str(), 65534, 65534), 0);
    expected.push_back("pkunzip: D:\\THEIRS.ZIP: not read: link owned by another user");
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-t", "D:\\*.ZIP"}, {"-d", "D:\\*.ZIP", "C:\\OUT\\"}}) {
    SCOPED_TRACE(args.front());
    const ProgramRun r = t.Pkunzip(args);
    EXPECT_EQ(r.status, 1);
    for (const std::string& line : expected)
      EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(t.c / "OUT/A.TXT"), "a");
  const ProgramRun one = t.Pkunzip({"-t", "D:\\DANGLING.ZIP"});
  EXPECT_NE(one.err.find("D:\\DANGLING.ZIP: not read: dangling link"), std::string::npos)
      << one.err;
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
      {{"-d", "-o", "D:\\GOOD.ZIP", "E:\\NOWHERE\\"}, 1},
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

// The current folder C:\ holds KX\A.DAT, which the archive would replace
// there (-o): a destination that is missing is made where it is named, or
// the run fails before anything is written; the archive never lands in the
// current folder.
TEST(Pkunzip, DestinationIsMadeOrRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* destination;
    const char* lands;  // where KX/A.DAT arrives below C:, or "" for a failure
    const char* message;
  };
  const std::vector<Case> cases = {
      {"C:\\RESTORE", "RESTORE", ""},
      {"C:\\new\\deep\\", "NEW/DEEP", ""},  // made in capitals, as DOS makes folders
      {"C:\\OUT", "out", ""},               // an existing folder in another case
      {"G:\\X", "", ": destination not found: no such drive"},
      {"F:\\RESTORE", "", ": destination not found: no medium in the drive"},
      {"C:\\FILE.TXT", "", "C:\\FILE.TXT: the destination is not a folder"},
      {"C:\\FILE.TXT\\SUB", "", ": cannot make the destination: a file is in the way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    Drives t;
    t.drives.MapTo('F', t.drives.Base() / "no-medium");
    Spit(t.d / "X.ZIP", RawZip({{"KX/A.DAT", "from the archive"}}));
    Spit(t.c / "KX/A.DAT", "current");
    Spit(t.c / "FILE.TXT", "a file");
    fs::create_directories(t.c / "out");
    const auto before = Snapshot(t.c);
    const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\X.ZIP", c.destination});
    EXPECT_EQ(r.status, *c.lands ? 0 : 1) << r.err;
    auto after = Snapshot(t.c);
    if (*c.lands) {
      EXPECT_EQ(after[std::string(c.lands) + "/KX/A.DAT"], "from the archive");
      const std::string lands(c.lands);
      const std::string top = lands.substr(0, lands.find('/')) + "/";
      std::erase_if(after, [&](const auto& e) {
        return e.first.starts_with(top) && !before.count(e.first);  // what the run made
      });
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(r.err.find("archive not found"), std::string::npos) << r.err;
  }
}

// How a line of arguments splits into archives and the destination: the
// last of two or more is the destination unless it is a wildcard or ends
// in ".ZIP".
TEST(Pkunzip, LastArgumentIsTheDestinationUnlessItNamesArchives) {
  struct Case {
    std::vector<std::string> args;
    const char* lands;  // the folder below C: that receives A.DAT
  };
  const std::vector<Case> cases = {
      {{"D:\\X", "C:\\DEST"}, "DEST"},  {{"D:\\X.ZIP", "C:\\DEST.DIR"}, "DEST.DIR"},
      {{"D:\\X.ZIP", "C:"}, ""},         // the current folder of C:
      {{"D:\\X.ZIP", "D:\\*.ZIP"}, ""},  // two archives, no destination
      {{"D:\\X.ZIP", "D:\\Y.zip"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Drives t;
    Spit(t.c / "W/A.DAT", "a");
    Spit(t.c / "W/B.DAT", "b");
    ASSERT_EQ(t.Pkzip({"-ex", "D:\\X.ZIP", "C:\\W\\A.DAT"}).status, 0);
    ASSERT_EQ(t.Pkzip({"-ex", "D:\\Y.ZIP", "C:\\W\\B.DAT"}).status, 0);
    fs::remove_all(t.c / "W");
    std::vector<std::string> args{"-o"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = t.Pkunzip(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(t.c / c.lands / "A.DAT"), "a");
  }
}

// A raw archive entry whose header may lie about its size: `data` is what
// the entry holds, already compressed by `method`; with zip64 the sizes
// stand in ZIP64 extra fields.
struct LyingEntry {
  std::string name;
  std::uint16_t method;
  std::string data;
  std::uint64_t declared;
  std::uint32_t crc;
  bool zip64 = false;
};

inline std::string LyingZip(const std::vector<LyingEntry>& entries) {
  std::string out, cd;
  for (const auto& e : entries) {
    std::string local64, central64;
    if (e.zip64) {
      Le(local64, 0x0001, 2);
      Le(local64, 16, 2);
      Le(local64, e.declared, 8);
      Le(local64, e.data.size(), 8);
      central64 = local64;
    }
    const std::uint64_t size = e.zip64 ? 0xFFFFFFFF : e.declared;
    const std::uint64_t packed = e.zip64 ? 0xFFFFFFFF : e.data.size();
    const std::uint64_t offset = out.size();
    for (std::string* h : {&out, &cd}) {
      const bool central = h == &cd;
      Le(*h, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) Le(*h, 45, 2);
      for (std::uint64_t v : {45, 0, static_cast<int>(e.method), 0, 0x5021}) Le(*h, v, 2);
      Le(*h, e.crc, 4);
      Le(*h, packed, 4);
      Le(*h, size, 4);
      Le(*h, e.name.size(), 2);
      Le(*h, (central ? central64 : local64).size(), 2);
      if (central) {
        for (int i = 0; i < 4; ++i) Le(*h, 0, 2);
        Le(*h, 0, 2);
        Le(*h, offset, 4);
      }
      *h += e.name + (central ? central64 : local64 + e.data);
    }
  }
  const std::uint64_t cdOffset = out.size();
  out += cd;
  Le(out, 0x06054b50, 4);
  for (std::uint64_t v : {0, 0}) Le(out, v, 2);
  for (int i = 0; i < 2; ++i) Le(out, entries.size(), 2);
  Le(out, cd.size(), 4);
  Le(out, cdOffset, 4);
  Le(out, 0, 2);
  return out;
}

std::string RawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Bzip2(const std::string& data) {
  std::string out(data.size() / 50 + 1024, '\0');
  auto n = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(data.data()),
                           static_cast<unsigned>(data.size()), 9, 0, 0);
  out.resize(n);
  return out;
}

std::uint64_t Get(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

void Put(std::string& s, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// An archive of pkzip's whose bzip2 entry in pieces is made to say
// `declared` bytes, in both headers and in its piece index, so that its
// pieces are still decoded in parallel (each then gives more than its
// share). Empty when the archive has no such entry.
std::string ShrunkSplitArchive(std::string zip, std::uint64_t declared) {
  const std::size_t end = zip.rfind("PK\x05\x06");
  for (std::size_t cd = Get(zip, end + 16, 4); cd < end;) {
    const std::size_t nameLength = Get(zip, cd + 28, 2), extraLength = Get(zip, cd + 30, 2);
    const std::size_t next = cd + 46 + nameLength + extraLength + Get(zip, cd + 32, 2);
    for (std::size_t at = cd + 46 + nameLength; at < cd + 46 + nameLength + extraLength;) {
      const std::size_t fieldLength = 4 + Get(zip, at + 2, 2);
      zip::PieceIndex index;
      const auto* field = reinterpret_cast<const std::uint8_t*>(zip.data() + at);
      if (Get(zip, at, 2) == zip::kExtraPieceIndex &&
          zip::DecodePieceIndex(field, fieldLength, zip::kMethodBzip2, Get(zip, cd + 24, 4),
                                Get(zip, cd + 20, 4), index) &&
          index.pieces.size() >= 2) {
        const std::uint64_t share = declared / index.pieces.size();
        for (auto& piece : index.pieces) piece.length = static_cast<std::uint32_t>(share);
        index.pieces.back().length += static_cast<std::uint32_t>(declared % index.pieces.size());
        const std::vector<std::uint8_t> encoded = zip::EncodePieceIndex(index);
        // The reader must still take the index, or the pieces are not used.
        if (encoded.size() != fieldLength ||
            !zip::DecodePieceIndex(encoded.data(), encoded.size(), zip::kMethodBzip2, declared,
                                   Get(zip, cd + 20, 4), index))
          return "";
        zip.replace(at, fieldLength, std::string(encoded.begin(), encoded.end()));
        Put(zip, cd + 24, declared, 4);
        Put(zip, Get(zip, cd + 42, 4) + 22, declared, 4);
        return zip;
      }
      at += fieldLength;
    }
    cd = next;
  }
  return "";
}

// Runs pkunzip with a limit on the size of any file it writes: past it the
// kernel ends the program (SIGXFSZ).
ProgramRun PkunzipWithFileLimit(Drives& t, const std::vector<std::string>& args, rlim_t bytes) {
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit limited = old;
  limited.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limited);
  const pid_t pid = t.Start("pkunzip", args);
  setrlimit(RLIMIT_FSIZE, &old);
  return t.Wait(pid);
}

// An entry that declares 1,000 bytes but holds 4 MiB stops at the 1,000th:
// no file (not even the temporary one) ever grows past a limit of 256 KiB,
// the old file stays, the next entry still arrives.
TEST(Pkunzip, ExtractionStopsAtTheDeclaredSize) {
  const std::string zeros(4u << 20, '\0');
  const auto crcOf = [](const std::string& data, std::size_t n) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
  };
  const std::uint32_t crc = crcOf(zeros, 1000);
  const LyingEntry good{"GOOD.TXT", 0, "fine", 4, crcOf("fine", 4)};
  const auto lying = [&](std::uint16_t method, const std::string& data, bool zip64) {
    return LyingZip({{"KX/BOMB.DAT", method, data, 1000, crc, zip64}, good});
  };
  Drives maker;
  Spit(maker.c / "KX/BOMB.DAT", zeros);
  Spit(maker.c / "GOOD.TXT", "fine");
  ASSERT_EQ(
      maker.Pkzip({"-eb", "-j4", "D:\\SPLIT.ZIP", "-P", "C:\\KX\\BOMB.DAT", "C:\\GOOD.TXT"}).status,
      0);
  const std::string split = ShrunkSplitArchive(Slurp(maker.d / "SPLIT.ZIP"), 1000);
  ASSERT_FALSE(split.empty()) << "pkzip wrote no piece index";
  struct Case {
    const char* what;
    std::string archive;
  };
  const std::vector<Case> cases = {
      {"stored", lying(0, zeros, false)},
      {"deflate", lying(8, RawDeflate(zeros), false)},
      {"bzip2", lying(12, Bzip2(zeros), false)},
      {"deflate, ZIP64 sizes", lying(8, RawDeflate(zeros), true)},
      {"bzip2 in pieces", split},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Spit(t.d / "SENTINEL/keep.txt", "sentinel");
    Spit(t.d / "DEST/KX/BOMB.DAT", "the old file");
    Spit(t.d / "BOMB.ZIP", c.archive);
    const ProgramRun r =
        PkunzipWithFileLimit(t, {"-d", "-o", "D:\\BOMB.ZIP", "D:\\DEST"}, 256 << 10);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("KX/BOMB.DAT: damaged: more data than the 1000 bytes its header declares"),
              std::string::npos)
        << r.err;
    std::vector<std::string> names;  // not the contents: a left temporary file is large
    for (const auto& [name, content] : Snapshot(t.d / "DEST")) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"GOOD.TXT", "KX/", "KX/BOMB.DAT"}));
    EXPECT_EQ(Slurp(t.d / "DEST/KX/BOMB.DAT"), "the old file");
    EXPECT_EQ(Slurp(t.d / "DEST/GOOD.TXT"), "fine");
    EXPECT_EQ(Snapshot(t.d / "SENTINEL"),
              (std::map<std::string, std::string>{{"keep.txt", "sentinel"}}));
  }
}

// With -k a folder is kept out: no entry is written into it or below it,
// whatever spelling, link or exact host name leads there; each is refused
// and named, and the others arrive.
TEST(Pkunzip, KeptOutFolderIsNeverWrittenInto) {
  struct Case {
    const char* what;
    RawEntry entry;
  };
  const std::vector<Case> cases = {
      {"the file itself", {"KXSAVE/KXVAULT.CFG", "evil"}},
      {"another case", {"kxsave/kxvault.cfg", "evil"}},
      {"a new folder inside", {"KxSave/NEW/x.txt", "evil"}},
      {"a dot component", {"./KXSAVE/x.txt", "evil"}},
      {"an empty component", {"KXSAVE//x.txt", "evil"}},
      {"backslashes", {"KXSAVE\\x.txt", "evil"}},
      {"the folder entry", {"KXSAVE/", ""}},
      {"through a link to the folder", {"SAVELINK/x.txt", "evil"}},
      {"onto a link to the file", {"CFG.LNK", "evil"}},
      {"the exact host name", {"x.txt", "evil", 0, false, ExactNameField("KXSAVE/KXVAULT.CFG")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Spit(t.d / "SENTINEL/keep.txt", "sentinel");
    Spit(t.c / "KXSAVE/KXVAULT.CFG", "settings");
    fs::create_directory_symlink("KXSAVE", t.c / "SAVELINK");
    fs::create_symlink("KXSAVE/KXVAULT.CFG", t.c / "CFG.LNK");
    Spit(t.d / "EVIL.ZIP", RawZip({c.entry, {"GOOD.TXT", "fine"}}));
    const ProgramRun r = t.Pkunzip({"-d", "-o", "-kC:\\kxsave", "D:\\EVIL.ZIP", "C:\\"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(": refused: C:\\KXSAVE is kept out"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(t.c / "KXSAVE"),
              (std::map<std::string, std::string>{{"KXVAULT.CFG", "settings"}}));
    EXPECT_EQ(Slurp(t.c / "GOOD.TXT"), "fine");
    EXPECT_EQ(Snapshot(t.d / "SENTINEL"),
              (std::map<std::string, std::string>{{"keep.txt", "sentinel"}}));
  }
  // A destination inside the kept-out folder takes nothing; a kept-out
  // folder that does not exist stops the run before anything is written.
  Drives t;
  Spit(t.c / "KXSAVE/SUB/keep.txt", "kept");
  Spit(t.d / "GOOD.ZIP", RawZip({{"GOOD.TXT", "fine"}}));
  ProgramRun r = t.Pkunzip({"-o", "-kC:\\KXSAVE", "D:\\GOOD.ZIP", "C:\\KXSAVE\\SUB"});
  EXPECT_EQ(r.status, 1) << r.err;
  r = t.Pkunzip({"-o", "-kC:\\NONE", "D:\\GOOD.ZIP", "C:\\OUT"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("C:\\NONE: the folder to keep out of is not found"), std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(t.c),
            (std::map<std::string, std::string>{
                {"KXSAVE/", ""}, {"KXSAVE/SUB/", ""}, {"KXSAVE/SUB/keep.txt", "kept"}}));
}

}  // namespace
}  // namespace kx::ziptest
