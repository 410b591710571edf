// The text-file channel: line ends, end of file and failures.
#include "platform/os/file_channel.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os/dos.h"
#include "platform/os/run_error.h"
#include "support/fake_devices.h"

namespace kx {
namespace {

using kx::testing::TempDrives;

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
  EXPECT_EQ(ErrorOf([&] { ch.ReadLine(); }), 54);
  ch.Close();
  EXPECT_TRUE(std::filesystem::exists(drives.Root('C') / "NEW.LOG"));

  // A full disk shows when the buffered line is flushed at the close.
  ch.Create(dos, "Z:\\FULL");
  ch.WriteLine("data");
  EXPECT_EQ(ErrorOf([&] { ch.Close(); }), 61);
  EXPECT_FALSE(ch.IsOpen());
}

}  // namespace
}  // namespace kx
