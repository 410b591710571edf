// The piece index of deflate entries: pkzip notes where each piece of a
// large file begins, pkunzip inflates the pieces on their own, side by
// side, and anything amiss with the index costs only that speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

#include "archiver_fixture.h"
#include "lib/archive_reader.h"
#include "lib/entry_ranges.h"
#include "lib/piece_extraction.h"
#include "lib/piece_index.h"
#include "lib/zip_records.h"

namespace kx::ziptest {
namespace {

std::uint64_t Get(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// An entry of an archive as its central record gives it, with where its
// data and its piece index field (whole) lie.
struct Located {
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0, size = 0, data = 0;
  std::size_t field = std::string::npos, fieldSize = 0;
};

std::map<std::string, Located> Locate(const std::string& zip) {
  std::map<std::string, Located> out;
  const std::size_t end = zip.rfind("PK\x05\x06");
  for (std::size_t cd = Get(zip, end + 16, 4); cd < end;) {
    const std::size_t nameLength = Get(zip, cd + 28, 2), extraLength = Get(zip, cd + 30, 2);
    Located e;
    e.crc = static_cast<std::uint32_t>(Get(zip, cd + 16, 4));
    e.compressed = Get(zip, cd + 20, 4);
    e.size = Get(zip, cd + 24, 4);
    const std::size_t local = Get(zip, cd + 42, 4);
    e.data = local + 30 + Get(zip, local + 26, 2) + Get(zip, local + 28, 2);
    const std::size_t extra = cd + 46 + nameLength;
    for (std::size_t at = extra; at < extra + extraLength; at += 4 + Get(zip, at + 2, 2)) {
      if (Get(zip, at, 2) == zip::kExtraPieceIndex) {
        e.field = at;
        e.fieldSize = 4 + Get(zip, at + 2, 2);
      }
    }
    out[zip.substr(cd + 46, nameLength)] = e;
    cd += 46 + nameLength + extraLength + Get(zip, cd + 32, 2);
  }
  return out;
}

zip::PieceIndex IndexOf(const std::string& zip, const Located& e) {
  zip::PieceIndex index;
  const auto* field = reinterpret_cast<const std::uint8_t*>(zip.data() + e.field);
  EXPECT_TRUE(
      zip::DecodePieceIndex(field, e.fieldSize, zip::kMethodDeflate, e.size, e.compressed, index));
  return index;
}

// The archive with the entry's index replaced by `index` (of as many
// pieces).
std::string WithIndex(std::string zip, const Located& e, const zip::PieceIndex& index) {
  const std::vector<std::uint8_t> field = zip::EncodePieceIndex(index);
  EXPECT_EQ(field.size(), e.fieldSize);
  zip.replace(e.field, e.fieldSize, std::string(field.begin(), field.end()));
  return zip;
}

// Raw deflate data inflated by zlib until its input ends; `clean` when all
// of it was taken and it ended as `last` says (a final block or not).
std::string InflateAlone(const std::string& data, std::size_t expected, bool last, bool& clean) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  std::string out(expected + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_SYNC_FLUSH);
  clean = z.avail_in == 0 && (last ? r == Z_STREAM_END : r == Z_OK);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

std::string CallerLog(std::size_t size) {
  std::string text;
  for (long long i = 0; text.size() < size; ++i)
    text += "Caller #" + std::to_string(i * 7919 % 100003) + " logged on at node " +
            std::to_string(i % 7) + "\r\n";
  text.resize(size);
  return text;
}

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A board of one large log (five pieces of 1 MiB and a bit) and a small
// file, and pkzip's archive of it.
struct IndexedArchive {
  Drives t;
  std::string log = CallerLog((5u << 20) + 12345);
  std::string zip;
  IndexedArchive() {
    Spit(t.c / "KX/CALLERS.LOG", log);
    Spit(t.c / "KX/NEWS.BBS", "news of the day\r\n");
    const ProgramRun r = t.Pkzip({"-ex", "-j3", "D:\\KX.ZIP", "-P", "C:\\KX\\*.*"});
    EXPECT_EQ(r.status, 0) << r.err;
    zip = Slurp(t.d / "KX.ZIP");
  }
  Located Log() { return Locate(zip).at("KX/CALLERS.LOG"); }
  // Extracts `archive` with -d -o into a new folder, and tests it.
  std::pair<ProgramRun, ProgramRun> Extract(const std::string& archive, const std::string& folder) {
    Spit(t.d / "TRY.ZIP", archive);
    fs::remove_all(t.d / folder);
    fs::create_directories(t.d / folder);
    const ProgramRun out = t.Pkunzip({"-d", "-o", "D:\\TRY.ZIP", "D:\\" + folder});
    return {out, t.Pkunzip({"-t", "D:\\TRY.ZIP"})};
  }
};

TEST(DeflateIndex, PkzipNotesWherePiecesBeginAndOtherReadersSkipIt) {
  IndexedArchive a;
  const auto entries = Locate(a.zip);
  EXPECT_EQ(entries.at("KX/NEWS.BBS").field, std::string::npos) << "a single piece needs none";
  const Located log = a.Log();
  ASSERT_NE(log.field, std::string::npos);
  const zip::PieceIndex index = IndexOf(a.zip, log);
  ASSERT_EQ(index.pieces.size(), 6u);
  // Each piece inflates on its own from its first byte to its bytes, with
  // the CRC the index gives.
  std::size_t from = 0;
  for (std::size_t i = 0; i < index.pieces.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& span = index.pieces[i];
    ASSERT_EQ(span.startBit % 8, 0u);
    const std::string bytes =
        a.zip.substr(log.data + span.startBit / 8, (index.EndBit(i) - span.startBit) / 8);
    bool clean = false;
    const std::string out = InflateAlone(bytes, span.length, i + 1 == index.pieces.size(), clean);
    EXPECT_TRUE(clean);
    EXPECT_TRUE(out == a.log.substr(from, span.length));
    EXPECT_EQ(span.crc,
              crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
    from += span.length;
  }
  EXPECT_EQ(from, a.log.size());
  // The other readers take the archive as it is.
  const std::string original = (a.t.c / "KX/CALLERS.LOG").string();
  const std::vector<std::pair<std::string, std::string>> readers = {
      {"unzip", "unzip -tq KX.ZIP"},
      {"7z", "7z t KX.ZIP"},
      {"bsdtar", "bsdtar -xOf KX.ZIP KX/CALLERS.LOG | cmp -s - '" + original + "'"},
  };
  for (const auto& [tool, command] : readers) {
    SCOPED_TRACE(tool);
    if (!Have(tool)) continue;
    EXPECT_EQ(Shell(a.t.d, command), 0);
  }
}

// Extraction and -t come out the same with the index, without it (the
// field renamed to one nobody reads) and with an index that does not fit
// the entry: one the reader refuses, or one whose pieces do not inflate
// to what it says, which falls back to one stream.
TEST(DeflateIndex, IndexThatDoesNotFitOnlyCostsTheSpeed) {
  IndexedArchive a;
  const Located log = a.Log();
  const zip::PieceIndex good = IndexOf(a.zip, log);
  ASSERT_GE(good.pieces.size(), 3u);
  struct Case {
    const char* what;
    std::function<void(zip::PieceIndex&)> change;
  };
  const std::vector<Case> cases = {
      {"as written", [](zip::PieceIndex&) {}},
      {"a start past the data",
       [&](zip::PieceIndex& x) { x.pieces[2].startBit = (log.compressed + 64) * 8; }},
      {"lengths that do not add up", [](zip::PieceIndex& x) { ++x.pieces[0].length; }},
      {"a length moved to the next piece",
       [](zip::PieceIndex& x) {
         ++x.pieces[0].length;
         --x.pieces[1].length;
       }},
      {"a wrong piece CRC", [](zip::PieceIndex& x) { x.pieces[1].crc ^= 1; }},
      {"a start inside a piece", [](zip::PieceIndex& x) { x.pieces[1].startBit += 8 * 1000; }},
      {"a start between bytes", [](zip::PieceIndex& x) { x.pieces[1].startBit += 3; }},
      {"pieces out of order",
       [](zip::PieceIndex& x) { std::swap(x.pieces[1].startBit, x.pieces[2].startBit); }},
      {"an end before the data's", [](zip::PieceIndex& x) { x.endBit -= 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zip::PieceIndex x = good;
    c.change(x);
    const auto [out, test] = a.Extract(WithIndex(a.zip, log, x), "OUT");
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(Snapshot(a.t.d / "OUT"),
              (std::map<std::string, std::string>{
                  {"KX/", ""}, {"KX/CALLERS.LOG", a.log}, {"KX/NEWS.BBS", "news of the day\r\n"}}));
  }
  std::string unindexed = a.zip;
  unindexed[log.field] = 'X';
  unindexed[log.field + 1] = 'X';
  a.Extract(unindexed, "PLAIN");
  a.Extract(a.zip, "OUT");
  EXPECT_EQ(Snapshot(a.t.d / "OUT"), Snapshot(a.t.d / "PLAIN"));
}

// A changed byte in a piece's data is reported as damage, by extraction
// (which leaves no file) and by -t, whichever piece it is in; the other
// entry is still extracted and tested.
TEST(DeflateIndex, DamagedPieceIsReportedAsDamaged) {
  IndexedArchive a;
  const Located log = a.Log();
  const zip::PieceIndex index = IndexOf(a.zip, log);
  for (const std::size_t piece : {std::size_t{1}, index.pieces.size() - 1}) {
    SCOPED_TRACE(piece);
    std::string damaged = a.zip;
    const std::size_t at = log.data + (index.pieces[piece].startBit + index.EndBit(piece)) / 16;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x21);
    const auto [out, test] = a.Extract(damaged, "OUT");
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find("KX/CALLERS.LOG: damaged"), std::string::npos) << out.err;
    EXPECT_EQ(Snapshot(a.t.d / "OUT"), (std::map<std::string, std::string>{
                                           {"KX/", ""}, {"KX/NEWS.BBS", "news of the day\r\n"}}));
    EXPECT_EQ(test.status, 1);
    EXPECT_NE(test.out.find("   Testing: KX/CALLERS.LOG  damaged"), std::string::npos) << test.out;
    EXPECT_NE(test.out.find("   Testing: KX/NEWS.BBS  OK"), std::string::npos) << test.out;
    EXPECT_NE(test.out.find("1 error detected in 1 archive"), std::string::npos) << test.out;
  }
}

// Freshening copies an unchanged entry with its index.
TEST(DeflateIndex, FreshenKeepsAnUnchangedEntrysIndex) {
  IndexedArchive a;
  const Located before = a.Log();
  Spit(a.t.c / "KX/NEWS.BBS", "news of another day\r\n");
  SetMtime(a.t.c / "KX/NEWS.BBS", Mtime(a.t.c / "KX/NEWS.BBS") + 60);
  const ProgramRun r = a.t.Pkzip({"-ex", "-f", "D:\\KX.ZIP", "-P", "C:\\KX\\*.*"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fresh = Slurp(a.t.d / "KX.ZIP");
  const Located after = Locate(fresh).at("KX/CALLERS.LOG");
  ASSERT_NE(after.field, std::string::npos);
  EXPECT_EQ(fresh.substr(after.field, after.fieldSize),
            a.zip.substr(before.field, before.fieldSize));
  EXPECT_EQ(Locate(fresh).at("KX/NEWS.BBS").crc,
            crc32(0, reinterpret_cast<const Bytef*>("news of another day\r\n"), 21));
}

// The CRC-32 of a file, read in slices.
std::uint32_t FileCrc(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  uLong crc = crc32(0, nullptr, 0);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(in.gcount()));
  return static_cast<std::uint32_t>(crc);
}

// An entry of hundreds of megabytes, whose pieces go into the file's
// mapped pages, comes out whole, and a changed byte in one of its pieces
// is still reported, with nothing left behind.
TEST(DeflateIndex, LargeEntryComesOutWholeAndItsDamageShows) {
  Drives t;
  constexpr std::uint64_t kSize = (260u << 20) + 4321;
  {
    // Mostly zeros (a sparse file), with text at a few places.
    fs::create_directories(t.c / "KX");
    std::ofstream big(t.c / "KX/HUGE.DAT", std::ios::binary);
    for (std::uint64_t at = 0; at < kSize; at += 37u << 20) {
      big.seekp(static_cast<std::streamoff>(at));
      big << CallerLog(5000);
    }
    big.seekp(static_cast<std::streamoff>(kSize - 4));
    big << "tail";
  }
  const std::uint32_t crc = FileCrc(t.c / "KX/HUGE.DAT");
  ASSERT_EQ(t.Pkzip({"-e1", "D:\\HUGE.ZIP", "-P", "C:\\KX\\HUGE.DAT"}).status, 0);
  const std::string zip = Slurp(t.d / "HUGE.ZIP");
  const Located e = Locate(zip).at("KX/HUGE.DAT");
  const zip::PieceIndex index = IndexOf(zip, e);
  ASSERT_GT(index.pieces.size(), 32u);
  // The piece that holds the text at 37 MiB, with a run of its bytes
  // cleared.
  std::size_t piece = 0;
  for (std::uint64_t at = 0; at + index.pieces[piece].length <= (37u << 20); ++piece)
    at += index.pieces[piece].length;
  std::string damaged = zip;
  const std::uint64_t from = index.pieces[piece].startBit / 8, to = index.EndBit(piece) / 8;
  damaged.replace(e.data + (from + to) / 2, 64, std::string(64, '\0'));
  Spit(t.d / "DAMAGED.ZIP", damaged);
  fs::create_directories(t.d / "OUT");
  const ProgramRun out = t.Pkunzip({"-d", "-o", "D:\\HUGE.ZIP", "D:\\OUT"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(fs::file_size(t.d / "OUT/KX/HUGE.DAT"), kSize);
  EXPECT_EQ(FileCrc(t.d / "OUT/KX/HUGE.DAT"), crc);
  fs::remove_all(t.d / "OUT");
  fs::create_directories(t.d / "OUT");
  const ProgramRun bad = t.Pkunzip({"-d", "-o", "D:\\DAMAGED.ZIP", "D:\\OUT"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("KX/HUGE.DAT: damaged"), std::string::npos) << bad.err;
  EXPECT_TRUE(fs::is_empty(t.d / "OUT/KX")) << "a file or a temporary was left";
  const ProgramRun tested = t.Pkunzip({"-t", "D:\\DAMAGED.ZIP"});
  EXPECT_EQ(tested.status, 1);
  EXPECT_NE(tested.out.find("   Testing: KX/HUGE.DAT  damaged"), std::string::npos) << tested.out;
}

// The pieces themselves: each inflated on its own, as extraction and -t
// run them on their workers one after another here, with no fall back to
// one stream unless the index says what the data does not.
TEST(DeflateIndex, PiecesAreInflatedOnTheirOwnUnlessTheIndexIsWrong) {
  IndexedArchive a;
  const Located log = a.Log();
  zip::PieceIndex wrong = IndexOf(a.zip, log);
  wrong.pieces[2].crc ^= 0x80;
  Spit(a.t.d / "WRONG.ZIP", WithIndex(a.zip, log, wrong));
  fs::create_directories(a.t.d / "OUT");
  const posix::Fd folder(::open((a.t.d / "OUT").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& [archive, fallsBack] : {std::pair{"KX.ZIP", false}, {"WRONG.ZIP", true}}) {
    SCOPED_TRACE(archive);
    auto opened = zip::OpenCheckedArchive((a.t.d / archive).string());
    ASSERT_TRUE(opened) << opened.failure().reason;
    const zip::Catalogue& catalog = opened->catalog;
    std::size_t k = 0;
    while (k < catalog.size() && catalog.Name(k) != "KX/CALLERS.LOG") ++k;
    ASSERT_LT(k, catalog.size());
    const zip::CatalogEntry e = catalog.Entry(k);
    zip::Bzip2Slots slots;
    std::vector<std::uint8_t> buf;
    // -t: the whole entry is tested only on a fall back.
    auto tested = zip::PlanSplit(e);
    ASSERT_TRUE(tested);
    int wholeTests = 0;
    const auto whole = [&] {
      ++wholeTests;
      return zip::Result<>();
    };
    std::optional<zip::Result<>> result;
    for (std::size_t i = 0; i < tested->index.pieces.size(); ++i) {
      EXPECT_FALSE(result);
      result = zip::TestPiece(opened->file, e, *tested, i, slots, whole);
    }
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_EQ(tested->failed, fallsBack);
    EXPECT_EQ(wholeTests, fallsBack ? 1 : 0);
    // Extraction: each piece at its place, the file complete either way.
    auto split = zip::PlanSplit(e);
    const zip::FileTask task{k, folder.get(), archive};
    result.reset();
    for (std::size_t i = split->index.pieces.size(); i-- > 0;)
      result = zip::ExtractPiece(opened->file, e, task, *split, i, buf, slots);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->failure().reason;
    EXPECT_EQ(split->failed, fallsBack);
    EXPECT_TRUE(Slurp(a.t.d / "OUT" / archive) == a.log);
  }
  EXPECT_EQ(Snapshot(a.t.d / "OUT").size(), 2u) << "a temporary was left";
}

}  // namespace
}  // namespace kx::ziptest
