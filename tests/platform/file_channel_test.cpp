// The text-file channel: line ends, end of file and failures.
#include "platform/os/file_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/os/dos.h"
#include "platform/os/run_error.h"
#include "support/fake_devices.h"
#include "support/tiny_disk.h"

namespace kx {
namespace {

using kx::testing::TempDrives;
using kx::testing::TinyDisk;

int ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RunError& e) {
    return e.Number();
  }
  return 0;
}

TEST(FileChannel, WritesCrLfAndReadsEveryLineEnd) {
  TempDrives drives;
  drives.Map('C');
  Dos dos(drives.Roots(), 'C');
  FileChannel ch;
  ch.Create(dos, "C:\\OUT.TXT");
  ch.WriteLine("one");
  ch.Write("two");
  ch.WriteLine("");
  ch.Close();
  ch.Append(dos, "c:\\out.txt");  // found case-insensitively, appended
  EXPECT_FALSE(ch.Created());
  ch.WriteLine("three");
  ch.Close();
  EXPECT_EQ(drives.ReadFile('C', "OUT.TXT"), "one\r\ntwo\r\nthree\r\n");

  drives.WriteFile('C', "IN.TXT", "a\r\nb\nc\rd\n\r\nlast");
  ch.OpenRead(dos, "C:\\IN.TXT");
  std::vector<std::string> lines;
  while (!ch.AtEnd()) lines.push_back(ch.ReadLine());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c\rd", "", "last"}));
  EXPECT_EQ(ErrorOf([&] { ch.ReadLine(); }), 62);
  ch.Close();

  drives.WriteFile('C', "EMPTY.TXT", "");
  ch.OpenRead(dos, "C:\\EMPTY.TXT");
  EXPECT_TRUE(ch.AtEnd());
  EXPECT_EQ(ErrorOf([&] { ch.ReadLine(); }), 62);
}

TEST(FileChannel, FailuresCarryDosNumbers) {
  TempDrives drives;
  drives.Map('C');
  drives.MapTo('Z', "/dev");
  Dos dos(drives.Roots(), 'C');
  FileChannel ch;
  EXPECT_EQ(ErrorOf([&] { ch.OpenRead(dos, "C:\\NONE.TXT"); }), 53);
  EXPECT_EQ(ErrorOf([&] { ch.Append(dos, "C:\\NODIR\\LOG.TXT"); }), 76);
  EXPECT_EQ(ErrorOf([&] { ch.Create(dos, "E:\\LOG.TXT"); }), 68);
  EXPECT_EQ(ErrorOf([&] { ch.ReadLine(); }), 52);

  ch.Append(dos, "C:\\NEW.LOG");  // created when missing
  EXPECT_TRUE(ch.Created());
  EXPECT_EQ(ErrorOf([&] { ch.ReadLine(); }), 54);
  ch.Close();
  EXPECT_TRUE(std::filesystem::exists(drives.Root('C') / "NEW.LOG"));

  // A full disk shows when the buffered line is flushed at the close.
  TinyDisk small(drives.Base() / "small", "size=4k");
  if (small.mounted()) {
    drives.MapTo('Y', drives.Base() / "small");
    Dos withSmall(drives.Roots(), 'C');
    drives.WriteFile('Y', "FILL", std::string(4096, 'f'));
    ch.Create(withSmall, "Y:\\FULL");
    ch.WriteLine("data");
    EXPECT_EQ(ErrorOf([&] { ch.Close(); }), 61);
    EXPECT_FALSE(ch.IsOpen());
  }
}

// Only regular files are opened: a device or a FIFO under the name is
// refused at once (it would block an open or a read for ever) and names
// the reason.
TEST(FileChannel, AnythingButARegularFileIsRefusedWithoutWaiting) {
  TempDrives drives;
  drives.Map('C');
  drives.MapTo('Z', "/dev");
  ASSERT_EQ(::mkfifo((drives.Root('C') / "FIFO").c_str(), 0666), 0);
  Dos dos(drives.Roots(), 'C');
  FileChannel ch;
  for (const char* path : {"C:\\FIFO", "Z:\\FULL", "Z:\\NULL"}) {
    for (const auto& open : std::vector<std::function<void()>>{[&] { ch.OpenRead(dos, path); },
                                                               [&] { ch.Create(dos, path); },
                                                               [&] { ch.Append(dos, path); }}) {
      try {
        open();
        ADD_FAILURE() << path << " was opened";
      } catch (const RunError& e) {
        EXPECT_EQ(e.Number(), 75) << path;
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
      }
      EXPECT_FALSE(ch.IsOpen()) << path;
    }
  }
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// A replacement shows only when closed: until then the old file stands,
// and a replacement given up (another open, the channel's end) leaves it
// and no temporary. The new file keeps the old one's mode.
TEST(FileChannel, AReplacementTakesThePlaceOfTheFileOnlyWhenClosed) {
  TempDrives drives;
  const std::filesystem::path root = drives.Map('C');
  Dos dos(drives.Roots(), 'C');
  drives.WriteFile('C', "SET.CFG", "old\r\n");
  std::filesystem::permissions(root / "SET.CFG", std::filesystem::perms(0640));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root))
      out.push_back(e.path().filename().string());
    return out;
  };
  // Given up for another open, at a close, or at the channel's end.
  for (int ending = 0; ending < 3; ++ending) {
    {
      FileChannel ch;
      ch.Replace(dos, "C:\\SET.CFG");
      ch.WriteLine("half");
      if (ending == 0) ch.OpenRead(dos, "C:\\SET.CFG");
      if (ending == 1) ch.Close();
      EXPECT_EQ(drives.ReadFile('C', "SET.CFG"), "old\r\n");
    }
    EXPECT_EQ(names(), std::vector<std::string>{"SET.CFG"}) << ending;
  }
  FileChannel ch;
  ch.Replace(dos, "c:\\set.cfg");
  ch.WriteLine("new");
  EXPECT_EQ(drives.ReadFile('C', "SET.CFG"), "old\r\n");
  ch.Commit();
  EXPECT_FALSE(ch.IsOpen());
  EXPECT_EQ(drives.ReadFile('C', "SET.CFG"), "new\r\n");
  EXPECT_EQ(names(), std::vector<std::string>{"SET.CFG"});
  EXPECT_EQ(std::filesystem::status(root / "SET.CFG").permissions(), std::filesystem::perms(0640));
}

}  // namespace
}  // namespace kx
