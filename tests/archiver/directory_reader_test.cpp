// pkunzip's reading of the central directory and the local headers: the
// layouts it refuses whole, the entries it refuses alone, and the fields
// it takes from ZIP64 extra fields and from local headers.
#include <gtest/gtest.h>

#include <functional>

#include "archiver_fixture.h"

namespace kx::ziptest {
namespace {

// One stored entry as the test lays it out, and the changes a case makes.
struct Laid {
  // `data` is always the unpacked content: checksum and full size come from it even for a deflated
  // entry, whose `packed` bytes are written as given and never checked against it.
  std::string name, data;
  std::string packed = "";  // with `deflated`: the entry's data as stored
  bool deflated = false;
  // Whole extra fields, headers included, since they are appended raw. Each goes into its own
  // header only, so a case can give one side a field that the other lacks.
  std::string centralExtra = "", localExtra = "";
  std::string localName = "";  // the local header's name; empty: `name`
  bool zip64 = false;          // sizes and offset in a ZIP64 field, 0xFFFFFFFF in the record
};

std::uint32_t Crc(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// An extra field is a 2-byte id, a 2-byte data length, then the data. Field(0x5455, Stamp()) is
// thus 4 + 5 = 9 bytes.
std::string Field(std::uint16_t id, const std::string& data) {
  std::string f;
  Le(f, id, 2);
  Le(f, data.size(), 2);
  return f + data;
}

// The bytes an entry's data takes in the archive.
const std::string& Stored(const Laid& e) { return e.deflated ? e.packed : e.data; }

// Gives the 30-byte fixed header, the name and the extra field; the caller appends the data. The
// sizes here are the real ones even for a `zip64` entry, which hides them only in its central
// record.
std::string LocalOf(const Laid& e) {
  const std::string name = e.localName.empty() ? e.name : e.localName;
  std::string h;
  // The first pair spells out its type so that the plain braces after it convert to it. Each pair
  // is a value and its width in bytes, in header order.
  for (auto [v, n] : {std::pair<std::uint64_t, int>{0x04034b50, 4},
                      {20, 2},
                      {0, 2},
                      {e.deflated ? 8 : 0, 2},
                      {0, 2},
                      {0x5021, 2},
                      {Crc(e.data), 4},
                      {Stored(e).size(), 4},
                      {e.data.size(), 4},
                      {name.size(), 2},
                      {e.localExtra.size(), 2}})
    Le(h, v, n);
  return h + name + e.localExtra;
}

// The fixed part is 46 bytes, followed by the name and the extra fields. Cases below patch single
// bytes by their offset in it: flags at 8, full size at 24, name length at 28.
std::string CentralOf(const Laid& e, std::uint64_t offset) {
  std::string extra = e.centralExtra;
  if (e.zip64) {
    std::string z;
    // The ZIP64 field holds the full size before the packed one, the reverse of the fixed record,
    // and the offset last.
    Le(z, e.data.size(), 8);
    Le(z, Stored(e).size(), 8);
    Le(z, offset, 8);
    extra = Field(0x0001, z) + extra;
  }
  // All ones in a 32-bit field sends the reader to the ZIP64 field for the value, so a reader that
  // ignores that field cannot find the entry or its length.
  const std::uint64_t size = e.zip64 ? 0xFFFFFFFF : e.data.size();
  const std::uint64_t packed = e.zip64 ? 0xFFFFFFFF : Stored(e).size();
  std::string cd;
  for (auto [v, n] : {std::pair<std::uint64_t, int>{0x02014b50, 4},
                      {20, 2},
                      {20, 2},
                      {0, 2},
                      {e.deflated ? 8 : 0, 2},
                      {0, 2},
                      {0x5021, 2},
                      {Crc(e.data), 4},
                      {packed, 4},
                      {size, 4},
                      {e.name.size(), 2},
                      {extra.size(), 2},
                      {0, 2},
                      {0, 2},
                      {0, 2},
                      {0x20, 4},
                      {e.zip64 ? 0xFFFFFFFF : offset, 4}})
    Le(cd, v, n);
  return cd + e.name + extra;
}

// The archive's parts, for a case to change before they are joined.
struct Layout {
  std::string body, directory;
  std::uint64_t count = 0, directorySize = 0, directoryAt = 0;
  std::uint16_t disk = 0;
};

Layout Lay(const std::vector<Laid>& entries) {
  Layout l;
  for (const Laid& e : entries) {
    // The offset must be taken before the local header is appended. With kTwo, A.DAT is at 0 and
    // B.DAT at 30 + 5 + 5 = 40.
    l.directory += CentralOf(e, l.body.size());
    l.body += LocalOf(e) + Stored(e);
  }
  // These totals are fixed here and not worked out again by Join, so a case that changes the
  // directory afterwards leaves them stale unless it adjusts them too.
  l.count = entries.size();
  l.directorySize = l.directory.size();
  l.directoryAt = l.body.size();
  return l;
}

// Writes the end record from the layout's claims, true or not. The directory itself always follows
// the body directly, wherever `directoryAt` says it starts.
std::string Join(const Layout& l) {
  std::string out = l.body + l.directory;
  for (auto [v, n] : {std::pair<std::uint64_t, int>{0x06054b50, 4},
                      {l.disk, 2},
                      {0, 2},
                      {l.count, 2},
                      {l.count, 2},
                      {l.directorySize, 4},
                      {l.directoryAt, 4},
                      {0, 2}})
    Le(out, v, n);
  return out;
}

// An extended timestamp's data: the modification time given.
std::string Stamp(std::uint32_t when = 0) {
  // The flags byte: its lowest bit says that a modification time follows. With the 4-byte time the
  // data is 5 bytes.
  std::string s = "\x01";
  Le(s, when, 4);
  return s;
}

// The cases count on these lengths: neither entry has extra fields, so each central record is 46 +
// 5 = 51 bytes, the directory 102 and the body 40 + 39 = 79.
const std::vector<Laid> kTwo = {{"A.DAT", "alpha"}, {"B.DAT", "beta"}};

TEST(DirectoryReader, DirectoriesThatDoNotReadAsTheirEndRecordSaysAreRefusedWhole) {
  struct Case {
    const char* what;
    std::function<void(Layout&)> change;
  };
  // Each change breaks one agreement. The patched name length is the low byte at 28 in the second
  // record, which starts at 51: it becomes 127 where 5 bytes remain. Moving the start by 7 makes
  // the directory end at 86 + 102 = 188, past the end record at 181; moving it back by 2 lands in
  // B.DAT's data. The junk is counted in the directory's size, so only the records fail to fill
  // it.
  const std::vector<Case> cases = {
      {"the last record runs past the directory", [](Layout& l) { l.directorySize -= 3; }},
      {"bytes after the last record",
       [](Layout& l) {
         l.directory += "junk";
         l.directorySize += 4;
       }},
      {"fewer records than the end record counts", [](Layout& l) { l.count = 3; }},
      {"more records than the end record counts", [](Layout& l) { l.count = 1; }},
      {"a name length past the end of the directory",
       [](Layout& l) { l.directory[46 + 5 + 28] = '\x7f'; }},
      {"the directory's start past its end record", [](Layout& l) { l.directoryAt += 7; }},
      {"no record where the directory starts", [](Layout& l) { l.directoryAt -= 2; }},
      {"an archive in two parts", [](Layout& l) { l.disk = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    // Laid out afresh for each case, because the change is made in place.
    Layout l = Lay(kTwo);
    c.change(l);
    Spit(t.d / "BAD.ZIP", Join(l));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "-o", "D:\\BAD.ZIP", "C:\\OUT\\"},
          {"-t", "D:\\BAD.ZIP"},
          {"-v", "D:\\BAD.ZIP"}}) {
      const ProgramRun r = t.Pkunzip(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("pkunzip: D:\\BAD.ZIP: not a valid archive: "), std::string::npos)
          << r.err;
    }
    // A.DAT's own record is intact in most cases, so its absence shows that the archive was
    // refused before anything was extracted.
    EXPECT_FALSE(fs::exists(t.c / "OUT" / "A.DAT"));
  }
}

TEST(DirectoryReader, RecordsWhoseFieldsDoNotHoldUpAreRefusedWhole) {
  struct Case {
    const char* what;
    Laid bad;
  };
  // The timestamp field is 9 bytes. Cut to 7, it still declares 5 bytes of data but has 3; with
  // "x" added, one byte is left over, too few for another field's 4-byte header.
  const std::vector<Case> cases = {
      {"a full size without a ZIP64 field",
       {.name = "B.DAT", .data = "beta", .centralExtra = Field(0x5455, Stamp())}},
      {"an extra field running past its record",
       {.name = "B.DAT", .data = "beta", .centralExtra = Field(0x5455, Stamp()).substr(0, 7)}},
      {"bytes after the last extra field",
       {.name = "B.DAT", .data = "beta", .centralExtra = Field(0x5455, Stamp()) + "x"}},
      {"a name marked UTF-8 with a control byte", {.name = "B\x01.DAT", .data = "beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Layout l = Lay({kTwo[0], c.bad});
    // Where the second record starts. The offset passed does not matter, as it takes 4 bytes
    // whatever its value.
    const std::size_t second = CentralOf(kTwo[0], 0).size();
    // These two cases need bytes that Lay does not write, so the finished record is patched: here
    // the full size becomes 0xFFFFFFFF, while its only extra field is a timestamp.
    if (std::string(c.what).starts_with("a full size"))
      for (int i = 0; i < 4; ++i) l.directory[second + 24 + i] = '\xff';
    // Offset 9 is the high byte of the flags, and 0x08 there is bit 11, which marks the name as
    // UTF-8.
    if (std::string(c.what).starts_with("a name marked")) l.directory[second + 9] = '\x08';
    Spit(t.d / "BAD.ZIP", Join(l));
    const ProgramRun r = t.Pkunzip({"-t", "D:\\BAD.ZIP"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pkunzip: D:\\BAD.ZIP: not a valid archive: damaged: "), std::string::npos)
        << r.err;
  }
}

TEST(DirectoryReader, ZipSixtyFourFieldsGiveTheSizesAndTheOffset) {
  Drives t;
  // The second entry is what tests the offset: the first one's is 0, the second's is 40.
  Spit(t.d / "WIDE.ZIP", Join(Lay({{.name = "A.DAT", .data = "alpha", .zip64 = true},
                                   {.name = "SUB/B.DAT", .data = "beta", .zip64 = true}})));
  const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\WIDE.ZIP", "C:\\OUT\\"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Snapshot(t.c / "OUT"), (std::map<std::string, std::string>{
                                       {"A.DAT", "alpha"}, {"SUB/", ""}, {"SUB/B.DAT", "beta"}}));
}

// A local header that is not the entry's own makes that entry damaged; the
// others are extracted.
TEST(DirectoryReader, AnEntryWhoseLocalHeaderIsNotItsOwnIsDamaged) {
  struct Case {
    const char* what;
    std::function<void(Layout&)> change;
  };
  // The first case changes nothing here because its name has to be set before Lay. The second
  // overwrites byte 35 + 5 = 40 of the body, the 'P' that opens B.DAT's local header; the central
  // record stays intact.
  const std::vector<Case> cases = {
      {"another name in the local header", [](Layout&) {}},
      {"no local header signature",
       [](Layout& l) { l.body[LocalOf(kTwo[0]).size() + kTwo[0].data.size()] = 'X'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Laid b = kTwo[1];
    if (std::string(c.what).starts_with("another")) b.localName = "Z.DAT";
    Layout l = Lay({kTwo[0], b});
    c.change(l);
    Spit(t.d / "BAD.ZIP", Join(l));
    const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\BAD.ZIP", "C:\\OUT\\"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pkunzip: D:\\BAD.ZIP: B.DAT: damaged: "), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(t.c / "OUT"), (std::map<std::string, std::string>{{"A.DAT", "alpha"}}));
    // With -t the damage is reported on the entry's own line on standard output, not only as an
    // error.
    const ProgramRun tested = t.Pkunzip({"-t", "D:\\BAD.ZIP"});
    EXPECT_NE(tested.out.find("Testing: B.DAT  damaged: "), std::string::npos) << tested.out;
  }
}

// A timestamp or owner that only the local header carries is taken from
// there, as other archivers write them.
TEST(DirectoryReader, TheLocalHeaderGivesTheTimeTheCentralRecordLacks) {
  Drives t;
  const std::time_t when = 1600000000;  // 2020-09-13
  // The central record has no timestamp field, only the fixed DOS date every entry here gets, so
  // the expected time can come from nowhere but the local header.
  Laid e{.name = "A.DAT",
         .data = "alpha",
         .localExtra = Field(0x5455, Stamp(static_cast<std::uint32_t>(when)))};
  Spit(t.d / "LOCAL.ZIP", Join(Lay({e})));
  ASSERT_EQ(t.Pkunzip({"-o", "D:\\LOCAL.ZIP", "C:\\OUT\\"}).status, 0);
  EXPECT_EQ(Mtime(t.c / "OUT" / "A.DAT"), when);
}

// Raw deflate data of `data`.
std::string Deflated(const std::string& data) {
  // Negative window bits give a raw stream without zlib's header and checksum, which is how ZIP
  // stores deflated data.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialized stream. Room for the worst case lets a single deflate call
  // with Z_FINISH reach the end.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Deflated data is taken as other readers take it: none at all is an
// empty file, and bytes after the end of the stream are passed over; data
// that ends before its stream does is damaged. Small entries are decoded
// whole, larger ones in a stream: both ways alike.
TEST(DirectoryReader, DeflatedDataIsTakenAsOtherReadersTakeIt) {
  // 40 bytes and 3 MiB, one size for each way of decoding.
  for (const std::size_t size : {std::size_t{40}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i * i) + " ";
    text.resize(size);
    const std::string packed = Deflated(text);
    Drives t;
    // EMPTY.DAT is marked deflated with a packed size of 0, though even an empty deflate stream
    // takes some bytes. TAIL.DAT's packed size counts the 8 extra bytes, while its full size and
    // checksum are those of the text alone.
    Spit(t.d / "GOOD.ZIP",
         Join(Lay({{.name = "EMPTY.DAT", .data = "", .packed = "", .deflated = true},
                   {.name = "TAIL.DAT",
                    .data = text,
                    .packed = packed + "trailing",
                    .deflated = true}})));
    const ProgramRun r = t.Pkunzip({"-o", "D:\\GOOD.ZIP", "C:\\OUT\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Snapshot(t.c / "OUT"),
              (std::map<std::string, std::string>{{"EMPTY.DAT", ""}, {"TAIL.DAT", text}}));
    // The packed size recorded is that of the shortened data, so the headers agree with the
    // archive and only the stream itself is cut off. The full stream must be longer than 8 bytes
    // for the subtraction to hold.
    Spit(t.d / "SHORT.ZIP", Join(Lay({{.name = "SHORT.DAT",
                                       .data = text,
                                       .packed = packed.substr(0, packed.size() - 8),
                                       .deflated = true}})));
    const ProgramRun tested = t.Pkunzip({"-t", "D:\\SHORT.ZIP"});
    EXPECT_EQ(tested.status, 1);
    EXPECT_NE(tested.out.find("Testing: SHORT.DAT  damaged: "), std::string::npos) << tested.out;
  }
}

}  // namespace
}  // namespace kx::ziptest
