// How pkunzip makes its files: each one appears under its name only whole
// and checked, however many workers write into one folder, and with few
// system calls (seen through strace, counted, never timed).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "archiver_fixture.h"

namespace kx::ziptest {
namespace {

constexpr int kFiles = 300;  // in one folder, more than the workers hand over at once

// Entry i: "ONE/Fiii.DAT" holding its name and a few bytes more, and a
// file in a second folder; one more entry of each folder has a wrong CRC.
std::vector<RawEntry> OneFolder() {
  std::vector<RawEntry> entries;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "ONE/F%03d.DAT", i);
    entries.push_back({name, std::string(name) + std::string(i % 50, 'x')});
  }
  entries.push_back({"ONE/BAD.DAT", "damaged", 0, true});
  entries.push_back({"TWO/GOOD.DAT", "good"});
  entries.push_back({"TWO/KEEP.DAT", "damaged", 0, true});
  return entries;
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Runs pkunzip on `args` under strace (the calls that make files) and
// gives the trace, each thread's calls apart (-ff), so that no call is cut
// in two by another thread's.
std::string Traced(Drives& t, const std::string& args) {
  const fs::path folder = t.drives.Base() / "trace";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path trace = folder / "t";
  std::string env;
  for (const std::string& e : t.drives.Environment()) env += "'" + e + "' ";
  // The leak checker of a sanitizer build cannot run under a tracer.
  const std::string command =
      "env " + env + "ASAN_OPTIONS=detect_leaks=0 TZ=UTC KXVAULT_CURRENT_DRIVE=C " +
      "'KXVAULT_CWD_C=\\' strace -ff -o '" + trace.string() +
      "' -e trace=openat,linkat,renameat,renameat2,flock,dup,unlinkat,newfstatat,fchmod '" +
      KX_BIN_DIR + "/pkunzip' -j8 " + args;
  EXPECT_EQ(Shell(t.c, command), 1) << "one damaged entry";
  std::string all;
  for (const auto& e : fs::directory_iterator(folder)) all += Slurp(e.path());
  return all;
}

struct Calls {
  std::size_t unnamed = 0, linked = 0, renamed = 0, locks = 0, dups = 0, failed = 0;
  std::string failures;
};

Calls Count(const std::string& trace) {
  Calls c;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) {
    if (l.find("/proc/") != std::string::npos) continue;  // looking for files held open
    const bool fails = l.find("= -1 E") != std::string::npos;
    if (l.find("O_TMPFILE") != std::string::npos && !fails) ++c.unnamed;
    if (l.find("linkat(") != std::string::npos && !fails) ++c.linked;
    if (l.find("renameat") != std::string::npos && !fails) ++c.renamed;
    if (l.find("flock(") != std::string::npos) ++c.locks;
    if (l.find("dup(") != std::string::npos) ++c.dups;
    // A kernel that links an unnamed file only through /proc refuses the
    // first way with ENOENT: that one try is not a probe.
    const bool linkRetried = l.find("linkat(") != std::string::npos &&
                             l.find("AT_EMPTY_PATH") != std::string::npos &&
                             l.find("ENOENT") != std::string::npos;
    if (fails && !linkRetried) {
      ++c.failed;
      c.failures += l + "\n";
    }
  }
  return c;
}

// Into a new tree and over it again, eight workers write 300 files into
// one folder: each file comes whole, a damaged entry leaves nothing (and
// an existing file it would replace stays), and nothing else is left in
// the folders. Per file one unnamed file is made and linked; a replaced
// one is renamed into place; there are no locks or copies of descriptors
// per file and no failing probes.
TEST(Creation, ManyFilesOfOneFolderComeWholeWithFewCalls) {
  if (Shell("/", "command -v strace") != 0) GTEST_SKIP() << "needs strace (scripts/deps.sh)";
  Drives t;
  Spit(t.d / "A.ZIP", RawZip(OneFolder()));
  Spit(t.c / "TWO/KEEP.DAT", "kept");  // the tree's own file, met by a damaged entry
  std::set<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%03d.DAT", i);
    expected.insert(name);
  }
  const std::size_t written = kFiles + 1;  // TWO/GOOD.DAT too
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "over the tree" : "new tree");
    const Calls c = Count(Traced(t, "-d -o 'D:\\A.ZIP' 'C:\\'"));
    EXPECT_EQ(Names(t.c / "ONE"), expected);
    for (int i = 0; i < kFiles; i += 37) {
      char name[32];
      std::snprintf(name, sizeof name, "ONE/F%03d.DAT", i);
      EXPECT_EQ(Slurp(t.c / name), std::string(name) + std::string(i % 50, 'x'));
    }
    EXPECT_EQ(Names(t.c / "TWO"), (std::set<std::string>{"GOOD.DAT", "KEEP.DAT"}));
    EXPECT_EQ(Slurp(t.c / "TWO/KEEP.DAT"), "kept");
    EXPECT_EQ(c.unnamed, written + 2);  // the damaged ones are made and dropped
    EXPECT_EQ(c.linked, written);
    EXPECT_EQ(c.renamed, over ? written : 0u);
    EXPECT_EQ(c.locks, 0u);
    EXPECT_LE(c.dups, 20u);  // the workers' archive handles and folder listings
    // Start-up's, and the look for BAD.DAT and GOOD.DAT in the folders that
    // were there: none per file.
    EXPECT_LE(c.failed, 8u) << c.failures;
  }
}

}  // namespace
}  // namespace kx::ziptest
