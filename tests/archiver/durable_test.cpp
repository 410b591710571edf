// What pkunzip extracted is durable before it exits: one syncfs for the
// file system written, after the last file is put in place, and no
// fsync per file (seen through strace).
#include <gtest/gtest.h>

#include "archiver_fixture.h"

namespace kx::ziptest {
namespace {

TEST(Durable, OneSyncfsAfterTheLastRenameAndNoFsyncPerFile) {
  if (Shell("/", "command -v strace") != 0) GTEST_SKIP() << "needs strace (scripts/deps.sh)";
  Drives t;
  std::vector<RawEntry> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back({"KX/F" + std::to_string(i) + ".DAT", "record " + std::to_string(i)});
  entries.push_back({"KX/NEW/", ""});
  Spit(t.d / "A.ZIP", RawZip(entries));
  Spit(t.c / "KX/F0.DAT", "an older file, replaced");
  const fs::path trace = t.drives.Base() / "trace.txt";
  std::string env;
  for (const std::string& e : t.drives.Environment()) env += "'" + e + "' ";
  // The leak checker of a sanitizer build cannot run under a tracer.
  const std::string command =
      "env " + env + "ASAN_OPTIONS=detect_leaks=0 KXVAULT_CURRENT_DRIVE=C 'KXVAULT_CWD_C=\\' " +
      "strace -f -o '" + trace.string() +
      "' -e trace=syncfs,fsync,fdatasync,sync,renameat,renameat2,rename,linkat '" + KX_BIN_DIR +
      "/pkunzip' -d -o 'D:\\A.ZIP' 'C:\\'";
  ASSERT_EQ(Shell(t.c, command), 0);
  EXPECT_EQ(Slurp(t.c / "KX/F0.DAT"), "record 0");
  std::size_t syncfs = 0, fsyncs = 0, lastRename = 0, syncfsAt = 0, line = 0;
  std::istringstream in(Slurp(trace));
  for (std::string l; std::getline(in, l); ++line) {
    // A file is put in place by a rename, or a new one by linking it.
    if (l.find("rename") != std::string::npos || l.find("linkat(") != std::string::npos)
      lastRename = line;
    if (l.find("syncfs(") != std::string::npos) {
      ++syncfs;
      syncfsAt = line;
    }
    if (l.find("fsync(") != std::string::npos || l.find("fdatasync(") != std::string::npos ||
        l.find(" sync(") != std::string::npos)
      ++fsyncs;
  }
  EXPECT_EQ(syncfs, 1u) << Slurp(trace);
  EXPECT_EQ(fsyncs, 0u);
  EXPECT_GT(syncfsAt, lastRename);
}

}  // namespace
}  // namespace kx::ziptest
