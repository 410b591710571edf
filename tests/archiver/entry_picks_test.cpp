// pkunzip given entry names after the archive and the destination: which
// entries each name picks, and a name that picks nothing stopping the run
// before anything is written.
#include <gtest/gtest.h>

#include <set>

#include "archiver/archiver_fixture.h"
#include "lib/entry_patterns.h"

using namespace kx::ziptest;

TEST(EntryPatterns, NamesMatchAsListedIgnoringCaseAndSeparator) {
  struct Case {
    const char* pattern;
    const char* shown;
    bool matches;
  };
  for (const Case& c : {
           Case{"KX/USERS.DAT", "KX/USERS.DAT", true},
           {"kx\\users.dat", "KX/USERS.DAT", true},
           {"\\KX\\USERS.DAT", "KX/USERS.DAT", true},
           {"USERS.DAT", "KX/USERS.DAT", false},  // the whole name, folders and all
           {"KX/USERS.DAX", "KX/USERS.DAT", false},
           {"KX/*.DAT", "KX/USERS.DAT", true},
           {"KX/*.DAT", "KX/WORK/MSGS.DAT", false},  // '*' stays within one name
           {"KX/*", "KX/README", true},
           {"KX/*", "KX/USERS.DAT", false},  // DOS: '*' has no extension, '*.*' has
           {"KX/*.*", "KX/README", true},
           {"KX/U?ERS.DAT", "KX/USERS.DAT", true},
           {"KX/USERS.DA??", "KX/USERS.DAT", true},  // '?' at the end may match nothing
           {"kx/müller.dat", "KX/MÜLLER.DAT", true},
           {"kx/жук.dat", "KX/ЖУК.DAT", true},
           {"KX/CAF\\xE9.DAT", "KX/CAF\\xE9.DAT", true},  // a byte not UTF-8, as -v escapes it
           {"", "KX", false},
       }) {
    EXPECT_EQ(kx::zip::MatchesEntryPattern(c.pattern, c.shown), c.matches)
        << c.pattern << " vs " << c.shown;
  }
}

namespace {

// A board of four files archived into D:\BOARD.ZIP with their folders, the
// files then removed.
struct PickBoard : Drives {
  PickBoard() {
    for (const char* name : {"KX/USERS.DAT", "KX/MAIN.MNU", "KX/WORK/MSGS.DAT", "KX/Жук.dat"})
      Spit(c / name, std::string("data of ") + name);
    const ProgramRun made =
        Pkzip({"-ex", "-P", "D:\\BOARD.ZIP", "C:\\KX\\*.*", "C:\\KX\\WORK\\*.*"});
    EXPECT_EQ(made.status, 0) << made.err;
    fs::remove_all(c / "KX");
  }
};

}  // namespace

TEST(PkunzipPicks, OnlyTheEntriesTheNamesPickAreExtracted) {
  struct Case {
    std::vector<std::string> args;  // after -d -o
    std::set<std::string> written;  // files below C:
  };
  const std::vector<Case> cases = {
      {{"D:\\BOARD.ZIP", "C:\\RESTORE\\", "KX/USERS.DAT"}, {"RESTORE/KX/USERS.DAT"}},
      {{"D:\\BOARD.ZIP", "C:\\RESTORE", "kx\\work\\*.dat", "KX/жук.DAT"},
       {"RESTORE/KX/WORK/MSGS.DAT", "RESTORE/KX/Жук.dat"}},
      {{"D:\\*.ZIP", "kx/main.mnu"}, {"KX/MAIN.MNU"}},  // into the current folder
      {{"D:\\BOARD.ZIP", "C:\\", "KX/*.*", "KX/USERS.DAT"},
       {"KX/USERS.DAT", "KX/MAIN.MNU", "KX/Жук.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    PickBoard t;
    std::vector<std::string> args{"-d", "-o"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = t.Pkunzip(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> written;
    for (const auto& [name, data] : Snapshot(t.c)) {
      if (name.back() == '/') continue;
      written.insert(name);
      EXPECT_EQ(data, "data of " + name.substr(name.find("KX/"))) << name;
    }
    EXPECT_EQ(written, c.written);
  }
}

// A name that matches no entry is reported, the run fails, and nothing is
// written or shown, whether it extracts, tests or lists.
TEST(PkunzipPicks, ANameThatPicksNothingStopsTheRunBeforeAnythingHappens) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d", "D:\\BOARD.ZIP", "C:\\RESTORE\\", "KX/USERS.DAT",
                                 "KX/NONE.DAT"},
        {"-t", "D:\\BOARD.ZIP", "KX/USERS.DAT", "KX/NONE.DAT"},
        {"-v", "D:\\BOARD.ZIP", "KX/NONE.DAT", "KX/USERS.DAT"}}) {
    SCOPED_TRACE(args.front());
    PickBoard t;
    const auto before = Snapshot(t.c);
    const ProgramRun r = t.Pkunzip(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("pkunzip: KX/NONE.DAT: no entry matches this name\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.LastErrLine().find("1 problem in 1 archive; first: KX/NONE.DAT"), std::string::npos)
        << r.err;
    EXPECT_EQ(Snapshot(t.c), before);
  }
}

TEST(PkunzipPicks, TestAndListTakeOnlyTheNamedEntries) {
  PickBoard t;
  const ProgramRun tested = t.Pkunzip({"-t", "D:\\BOARD.ZIP", "KX\\WORK\\*.*"});
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_NE(tested.out.find("   Testing: KX/WORK/MSGS.DAT  OK\n"), std::string::npos) << tested.out;
  EXPECT_EQ(tested.out.find("USERS.DAT"), std::string::npos) << tested.out;
  const ProgramRun listed = t.Pkunzip({"-v", "D:\\BOARD.ZIP", "KX/ЖУК.DAT"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("KX/Жук.dat\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("MSGS.DAT"), std::string::npos) << listed.out;
}

// -t with -k and a destination checks only the named entries' names as
// extraction into that destination would: the one leading into the -k
// folder is refused, the others are neither tested nor shown.
TEST(PkunzipPicks, TestChecksTheNamedEntriesAgainstTheDestinationAndKeptOutFolder) {
  PickBoard t;
  fs::create_directories(t.c / "RESTORE" / "KX" / "WORK");
  const ProgramRun r = t.Pkunzip({"-t", "-kC:\\RESTORE\\KX\\WORK", "D:\\BOARD.ZIP", "C:\\RESTORE\\",
                                  "KX/WORK/*.*", "KX/USERS.DAT"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("   Testing: KX/USERS.DAT  OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   Testing: KX/WORK/MSGS.DAT  refused: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MAIN.MNU"), std::string::npos) << r.out;
  EXPECT_NE(r.LastErrLine().find("1 problem in 1 archive"), std::string::npos) << r.err;
}

// -s chooses among the archives holding a file only for the named entries:
// the one note is for the picked file, and nothing else is written.
TEST(PkunzipPicks, ChoosingAmongArchivesTakesOnlyTheNamedEntries) {
  PickBoard t;
  for (const char* name : {"KX/USERS.DAT", "KX/MAIN.MNU"})
    Spit(t.c / name, std::string("data of ") + name);
  const ProgramRun made = t.Pkzip({"-ex", "-P", "D:\\NEWER.ZIP", "C:\\KX\\*.*"});
  ASSERT_EQ(made.status, 0) << made.err;
  fs::remove_all(t.c / "KX");
  const ProgramRun r = t.Pkunzip({"-d", "-o", "-s", "D:\\*.ZIP", "C:\\", "KX/USERS.DAT"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("pkunzip: note: C:\\KX\\USERS.DAT is in D:\\NEWER.ZIP and D:\\BOARD.ZIP: "
                       "extracted from D:\\NEWER.ZIP"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("MAIN.MNU"), std::string::npos) << r.err;
  std::set<std::string> written;
  for (const auto& [name, data] : Snapshot(t.c))
    if (name.back() != '/') written.insert(name);
  EXPECT_EQ(written, std::set<std::string>{"KX/USERS.DAT"});
}
