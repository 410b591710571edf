// Archives whose entries share bytes: an overlap bomb of central records
// over one local header, an entry whose data holds the next one's header,
// and data that runs into the central directory. Each is refused whole by
// extraction, -t and -v, and the other archives of the run are extracted.
#include <gtest/gtest.h>

#include "archiver_fixture.h"

namespace kx::ziptest {
namespace {

// One local header of a stored entry.
std::string LocalHeader(const std::string& name, const std::string& data, std::uint64_t csize) {
  std::string out;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  Le(out, 0x04034b50, 4);
  Le(out, 10, 2);
  Le(out, 0, 2);
  Le(out, 0, 2);
  Le(out, 0, 2);
  Le(out, 0x5021, 2);
  Le(out, crc, 4);
  Le(out, csize, 4);
  Le(out, data.size(), 4);
  Le(out, name.size(), 2);
  Le(out, 0, 2);
  return out + name;
}

// A central record of a stored entry whose local header is at `offset`.
std::string CentralRecord(const std::string& name, const std::string& data, std::uint64_t csize,
                          std::uint64_t offset) {
  std::string cd;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  Le(cd, 0x02014b50, 4);
  Le(cd, 20, 2);
  Le(cd, 10, 2);
  Le(cd, 0, 2);
  Le(cd, 0, 2);
  Le(cd, 0, 2);
  Le(cd, 0x5021, 2);
  Le(cd, crc, 4);
  Le(cd, csize, 4);
  Le(cd, data.size(), 4);
  Le(cd, name.size(), 2);
  for (int i = 0; i < 4; ++i) Le(cd, 0, 2);
  Le(cd, 0x20, 4);
  Le(cd, offset, 4);
  return cd + name;
}

std::string WithEnd(const std::string& body, const std::string& cd, std::size_t count) {
  std::string out = body + cd;
  Le(out, 0x06054b50, 4);
  Le(out, 0, 4);
  Le(out, count, 2);
  Le(out, count, 2);
  Le(out, cd.size(), 4);
  Le(out, body.size(), 4);
  Le(out, 0, 2);
  return out;
}

// `records` central records, each naming its own file, over one local
// header and its 16 KB of data.
std::string OverlapBomb(std::size_t records) {
  const std::string data(16384, '\0');
  const std::string body = LocalHeader("BOMB.DAT", data, data.size()) + data;
  std::string cd;
  for (std::size_t i = 0; i < records; ++i)
    cd += CentralRecord("BOMB" + std::to_string(i) + ".DAT", data, data.size(), 0);
  return WithEnd(body, cd, records);
}

// A.DAT's stored data holds B.DAT's whole entry: B's record points inside.
std::string NestedEntry() {
  const std::string inner = "inner data";
  const std::string innerEntry = LocalHeader("B.DAT", inner, inner.size()) + inner;
  const std::string outer = "head:" + innerEntry;
  const std::string body = LocalHeader("A.DAT", outer, outer.size()) + outer;
  const std::size_t innerAt = body.size() - innerEntry.size();
  return WithEnd(body,
                 CentralRecord("A.DAT", outer, outer.size(), 0) +
                     CentralRecord("B.DAT", inner, inner.size(), innerAt),
                 2);
}

// A stored entry whose compressed size reaches into the central directory.
std::string IntoTheDirectory() {
  const std::string data = "short";
  const std::string body = LocalHeader("A.DAT", data, data.size() + 20) + data;
  return WithEnd(body, CentralRecord("A.DAT", data, data.size() + 20, 0), 1);
}

TEST(Overlap, ArchivesWhoseEntriesShareBytesAreRefusedWhole) {
  struct Case {
    const char* what;
    std::string zip;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"an overlap bomb", OverlapBomb(40),
       "not a valid archive: overlapping entries: BOMB0.DAT and BOMB1.DAT share bytes"},
      {"an entry inside another's data", NestedEntry(),
       "not a valid archive: overlapping entries: A.DAT and B.DAT share bytes"},
      {"data into the directory", IntoTheDirectory(),
       "not a valid archive: overlapping entries: A.DAT runs into the central directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Spit(t.d / "BAD.ZIP", c.zip);
    Spit(t.d / "GOOD.ZIP", RawZip({{"GOOD.TXT", "fine"}}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "-o", "D:\\*.ZIP", "C:\\OUT\\"},
          {"-d", "-o", "-s", "D:\\*.ZIP", "C:\\OUT\\"},
          {"-t", "D:\\*.ZIP"},
          {"-v", "D:\\*.ZIP"}}) {
      SCOPED_TRACE(args[1]);
      const ProgramRun r = t.Pkunzip(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("pkunzip: D:\\BAD.ZIP: " + std::string(c.reason) + "\n"),
                std::string::npos)
          << r.err;
    }
    // Only the good archive's file was written.
    EXPECT_EQ(Snapshot(t.c / "OUT"), (std::map<std::string, std::string>{{"GOOD.TXT", "fine"}}));
  }
  // Archives of many entries apart pass, whatever their order on disk.
  Drives t;
  std::vector<RawEntry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back({"F" + std::to_string(i) + ".DAT", "x"});
  Spit(t.d / "MANY.ZIP", RawZip(entries));
  EXPECT_EQ(t.Pkunzip({"-t", "D:\\MANY.ZIP"}).status, 0);
}

}  // namespace
}  // namespace kx::ziptest
