// Second names of a file on a backup medium: a hard link where the file
// system allows one, else a copy with the same bytes, mode and time.
#include "platform/os/volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/fake_devices.h"
#include "support/tiny_disk.h"

namespace kx::posix {
namespace {

namespace fs = std::filesystem;

TEST(PlaceFile, LinksOnOneFileSystemAndCopiesAcrossTwo) {
  kx::testing::TempDrives drives;
  const fs::path here = drives.Map('C');
  const fs::path other = drives.Base() / "other";
  kx::testing::TinyDisk disk(other, "size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  const fs::path from = here / "MAINDAT.ZIP";
  std::ofstream(from, std::ios::binary) << "PK archive bytes";
  fs::permissions(from, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::last_write_time(from, fs::last_write_time(from) - std::chrono::hours(30));
  FileFacts source;
  ASSERT_EQ(FactsOf(from, source), 0);

  struct Case {
    fs::path to;
    bool copy;
    Placed expected;
  };
  const Case cases[] = {
      {here / "LINKED.ZIP", false, Placed::Linked},
      {here / "COPIED.ZIP", true, Placed::Copied},
      {other / "ACROSS.ZIP", false, Placed::Copied},  // EXDEV, as FAT's EPERM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    Placed how = Placed::Linked;
    ASSERT_EQ(PlaceFile(from, c.to, c.copy, how), 0);
    EXPECT_EQ(how, c.expected);
    FileFacts placed;
    ASSERT_EQ(FactsOf(c.to, placed), 0);
    EXPECT_EQ(placed.inode == source.inode && placed.device == source.device,
              c.expected == Placed::Linked);
    EXPECT_EQ(placed.modified, source.modified);
    EXPECT_EQ(fs::status(c.to).permissions(), fs::status(from).permissions());
    EXPECT_EQ(kx::testing::Slurp(c.to), "PK archive bytes");
    Placed again = Placed::Linked;
    EXPECT_EQ(PlaceFile(from, c.to, c.copy, again), EEXIST) << "a second name is always new";
  }
  EXPECT_TRUE(NoHardLinks(EPERM));
  EXPECT_FALSE(NoHardLinks(ENOSPC));
}

// A small file of the program's own is read only when it is a regular file:
// a FIFO put in its place is refused at once instead of blocking the read.
TEST(ReadSmallFile, ReadsARegularFileAndRefusesAFifo) {
  kx::testing::TempDrives drives;
  const fs::path file = drives.Base() / "RECORD.TXT";
  std::ofstream(file) << "D: apart 0:44\n";
  std::string bytes;
  EXPECT_EQ(ReadSmallFile(file.string(), bytes), 0);
  EXPECT_EQ(bytes, "D: apart 0:44\n");
  const fs::path fifo = drives.Base() / "FIFO.TXT";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadSmallFile(fifo.string(), bytes), kNotRegularFile);
  EXPECT_EQ(ReadSmallFile((drives.Base() / "NONE.TXT").string(), bytes), ENOENT);
}

}  // namespace
}  // namespace kx::posix
