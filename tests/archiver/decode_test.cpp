// pkunzip's decoding of entries: small entries whole in memory, larger
// deflated ones streamed, the rest through libzip. Every size on either
// side of the bound comes out byte for byte, and a fault found however far
// into an entry is reported with libzip's reason, the old file kept and
// nothing left beside it.
#include <gtest/gtest.h>

#include <random>

#include "archiver_fixture.h"

namespace kx::ziptest {
namespace {

constexpr std::size_t kWhole = 512u << 10;  // the largest entry decoded whole

// Text that deflates about as well as a caller log does.
std::string Text(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i)
    text += "CALLER " + std::to_string(i * 7919 % 100003) + " LOGON\r\n";
  text.resize(size);
  return text;
}

std::string Noise(std::size_t size) {
  std::mt19937 gen(7);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Where the first entry's data starts, from its local header.
std::size_t FirstDataOffset(const std::string& zip) {
  const auto le16 = [&zip](std::size_t at) {
    return static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8;
  };
  return 30 + le16(26) + le16(28);
}

std::size_t CentralCompressedSize(const std::string& zip) {
  const std::size_t at = zip.find("PK\x01\x02") + 20;
  std::size_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(zip[at + i]);
  return n;
}

TEST(PkunzipDecode, EverySizeAndMethodComesOutAsItWent) {
  Drives t;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"EMPTY.DAT", ""},
      {"SMALL.DAT", Text(82)},
      {"BOUND.DAT", Text(kWhole)},
      {"PAST.DAT", Text(kWhole + 1)},
      {"LARGE.DAT", Text(6 * kWhole + 77)},
      {"NOISE.DAT", Noise(3 * kWhole)},  // deflated larger than the bound
  };
  for (const auto& [name, data] : files) Spit(t.c / "W" / name, data);
  for (const char* level : {"-ex", "-e0"}) {
    SCOPED_TRACE(level);
    fs::remove(t.d / "A.ZIP");
    fs::remove_all(t.d / "OUT");
    fs::create_directories(t.d / "OUT");
    ASSERT_EQ(t.Pkzip({level, "D:\\A.ZIP", "C:\\W\\*.DAT"}).status, 0);
    const ProgramRun r = t.Pkunzip({"-o", "D:\\A.ZIP", "D:\\OUT"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> want;
    for (const auto& [name, data] : files) want[name] = data;
    EXPECT_EQ(Snapshot(t.d / "OUT"), want);
  }
}

// A one-entry archive damaged in the ways each decoder must notice; the
// fault lies past the first MiB of output where the entry is large, so
// that part of it was written before it showed.
TEST(PkunzipDecode, AFaultAnywhereGivesLibzipsReasonAndKeepsTheOldFile) {
  Drives t;
  Spit(t.c / "SMALL/B.DAT", Text(100000));
  Spit(t.c / "LARGE/B.DAT", Text(6 * kWhole));
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\SMALL.ZIP", "C:\\SMALL\\B.DAT"}).status, 0);
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\LARGE.ZIP", "C:\\LARGE\\B.DAT"}).status, 0);
  const auto flipped = [](std::string zip) {
    const std::size_t at = FirstDataOffset(zip) + CentralCompressedSize(zip) * 2 / 3;
    zip[at] = static_cast<char>(zip[at] ^ 0x10);
    return zip;
  };
  const auto wrongCrc = [](std::string zip) {
    const std::size_t at = zip.find("PK\x01\x02") + 16;
    zip[at] = static_cast<char>(zip[at] ^ 0x01);
    return zip;
  };
  const std::string small = Slurp(t.d / "SMALL.ZIP"), large = Slurp(t.d / "LARGE.ZIP");
  struct Case {
    const char* what;
    std::string archive;
    std::string reason;  // how the reason begins
  };
  const std::vector<Case> cases = {
      {"small, a byte of the data flipped", flipped(small), "damaged: "},
      {"small, wrong CRC in the central record", wrongCrc(small), "damaged: CRC error"},
      {"large, a byte of the data flipped", flipped(large), "damaged: "},
      {"large, wrong CRC in the central record", wrongCrc(large), "damaged: CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(t.d / "OUT");
    Spit(t.d / "OUT/B.DAT", "the old file");
    Spit(t.d / "BAD.ZIP", c.archive);
    const ProgramRun r = t.Pkunzip({"-o", "D:\\BAD.ZIP", "D:\\OUT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("B.DAT: " + c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("write failed"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(t.d / "OUT"),
              (std::map<std::string, std::string>{{"B.DAT", "the old file"}}));
    // Testing decodes into nothing that can be emptied: the same reason.
    const ProgramRun tested = t.Pkunzip({"-t", "D:\\BAD.ZIP"});
    EXPECT_EQ(tested.status, 1);
    EXPECT_NE(tested.out.find("Testing: B.DAT  " + c.reason), std::string::npos) << tested.out;
  }
}

}  // namespace
}  // namespace kx::ziptest
