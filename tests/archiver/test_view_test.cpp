// pkunzip -t and -v: good and damaged archives tested without writing
// anything, the fields of a listing, and names printed escaped.
#include <gtest/gtest.h>

#include "archiver_fixture.h"
#include "lib/archive_reader.h"
#include "lib/listing.h"

namespace kx::ziptest {
namespace {

// Text that compresses well but not to nothing, large enough for pkzip -eb
// to write a bzip2 entry in several pieces with -j3.
std::string CallerLog(std::size_t size) {
  std::string text;
  // The sum runs left to right: i * 7919 first, then the remainder, so the numbers go 0, 7919,
  // 15838 and on. The product must fit an int, which holds up to i = 271181; the 3 MB used below
  // take about 226,000 lines.
  for (int i = 0; text.size() < size; ++i)
    text += "CALLER " + std::to_string(i * 7919 % 100003) + "\r\n";
  // Whole lines only: the text may run past size by part of a line, and a size of 0 gives an empty
  // text.
  return text;
}

// Where the first entry's data starts, from its local header.
std::size_t FirstDataOffset(const std::string& zip) {
  // Through unsigned char, since a plain char of 0x80 or more could be negative and spoil the sum.
  const auto le16 = [&zip](std::size_t at) {
    return static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8;
  };
  // A local header has 30 fixed bytes, with the name length at 26 and the extra field length at
  // 28; the data follows both fields. A 5-byte name and no extra field give 35. The header must
  // stand at offset 0 of the archive.
  return 30 + le16(26) + le16(28);
}

// Takes a copy, so the caller's archive can be damaged again in another way. There is no range
// check: into must fall inside the first entry's data.
std::string FlipInData(std::string zip, std::size_t into) {
  const std::size_t at = FirstDataOffset(zip) + into;
  zip[at] = static_cast<char>(zip[at] ^ 0x10);
  return zip;
}

// The first central record's CRC changed; the data and the local header
// stay as they were.
std::string WrongCentralCrc(std::string zip) {
  // The CRC is at offset 16 of a central record, low byte first. The search takes the first match
  // of the signature, so those four bytes must not turn up earlier in the compressed data.
  const std::size_t at = zip.find("PK\x01\x02") + 16;
  zip[at] = static_cast<char>(zip[at] ^ 0x01);
  return zip;
}

// A final newline adds no empty line at the end, so back() is the last line printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Splits at runs of white space, so column widths are not compared. A name printed with a raw tab
// would fall into two fields and fail the comparison.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// Drives holding deflate, stored and multi-piece bzip2 archives of the same
// two files.
struct GoodArchives : Drives {
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  GoodArchives() {
    Spit(c / "W/A.DAT", std::string(100000, 'a'));
    Spit(c / "W/B.DAT", CallerLog(3u << 20));
    EXPECT_EQ(Pkzip({"-ex", "D:\\DEFLATE.ZIP", "C:\\W\\*.DAT"}).status, 0);
    EXPECT_EQ(Pkzip({"-e0", "D:\\STORED.ZIP", "C:\\W\\*.DAT"}).status, 0);
    // B.DAT alone, so the helpers that damage the first entry hit the large bzip2 data and not
    // A.DAT.
    EXPECT_EQ(Pkzip({"-eb", "-j3", "D:\\BZIP2.ZIP", "C:\\W\\B.DAT"}).status, 0);
  }
};

TEST(PkunzipTest, GoodArchivesPassAndNothingIsWritten) {
  GoodArchives t;
  // Both drives are recorded after the archives are made and compared again at the end, which
  // shows that testing left no file behind on either.
  const auto before = std::make_pair(Snapshot(t.c), Snapshot(t.d));
  const ProgramRun r = t.Pkunzip({"-t", "D:\\*.ZIP"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The wildcard's archives are expected in name order, not in the order they were made, which was
  // DEFLATE, STORED, BZIP2.
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "Archive: D:\\BZIP2.ZIP",
                              "   Testing: B.DAT  OK",
                              "Archive: D:\\DEFLATE.ZIP",
                              "   Testing: A.DAT  OK",
                              "   Testing: B.DAT  OK",
                              "Archive: D:\\STORED.ZIP",
                              "   Testing: A.DAT  OK",
                              "   Testing: B.DAT  OK",
                              "No errors detected in 3 archives",
                          }));
  EXPECT_EQ(std::make_pair(Snapshot(t.c), Snapshot(t.d)), before);
}

// Each damaged archive is tested alone as D:\BAD.ZIP: its entry line names
// the reason, standard error has one line per problem and the summary, and
// the exit status is 1.
TEST(PkunzipTest, DamagedArchivesNameEachProblem) {
  GoodArchives t;
  const std::string deflate = Slurp(t.d / "DEFLATE.ZIP");
  const std::string bzip2 = Slurp(t.d / "BZIP2.ZIP");
  struct Case {
    const char* what;
    std::string bytes;
    std::string entry;   // the entry whose line shows the reason
    std::string reason;  // how its reason begins
  };
  // Offset 40 is inside A.DAT's data: deflate spends at least 2 bits on a match of at most 258
  // bytes, so 100000 bytes take 97 or more.
  const std::vector<Case> cases = {
      {"deflate, a byte of the data flipped", FlipInData(deflate, 40), "A.DAT", "damaged: "},
      {"deflate, wrong CRC in the central record", WrongCentralCrc(deflate), "A.DAT",
       "damaged: CRC error"},
      {"bzip2, a byte of a middle piece flipped", FlipInData(bzip2, bzip2.size() / 2), "B.DAT",
       "damaged: "},
      {"bzip2, wrong CRC in the central record", WrongCentralCrc(bzip2), "B.DAT",
       "damaged: CRC error"},
      {"a name extraction refuses", RawZip({{"../X.DAT", "x"}}), "../X.DAT", "refused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(t.d / "BAD.ZIP", c.bytes);
    // Given without an extension; the messages expected below name D:\BAD.ZIP.
    const ProgramRun r = t.Pkunzip({"-t", "D:\\BAD"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> out = Lines(r.out);
    const std::string line = "   Testing: " + c.entry + "  " + c.reason;
    // rfind from position 0 tests only the start of a line. Exactly one match is wanted, so a
    // reason printed twice fails as well as one left out.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [&line](const std::string& l) { return l.rfind(line, 0) == 0; }),
              1)
        << r.out;
    EXPECT_EQ(out.back(), "1 error detected in 1 archive");
    const std::vector<std::string> err = Lines(r.err);
    // Fatal, since the next checks index both lines.
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0].rfind("pkunzip: D:\\BAD.ZIP: " + c.entry + ": " + c.reason, 0), 0u) << r.err;
    EXPECT_EQ(err[1], "pkunzip: 1 problem in 1 archive");
  }
}

TEST(PkunzipTest, MissingAndUnreadableArchivesAndBadCommandLines) {
  Drives t;
  Spit(t.d / "JUNK.ZIP", "not an archive");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstErr;  // how the first line of standard error begins
    std::string lastErr;   // the summary, for a status of 1
  };
  // An archive that is not found counts as a problem but not as an archive, while one that is
  // found and cannot be read counts as both: NONE*.ZIP and JUNK make 2 problems in 1 archive.
  const std::vector<Case> cases = {
      {{"-t", "D:\\NONE"},
       1,
       "pkunzip: D:\\NONE.ZIP: archive not found",
       "pkunzip: 1 problem in 0 archives"},
      {{"-v", "D:\\NONE*.ZIP", "D:\\JUNK"},
       1,
       "pkunzip: D:\\NONE*.ZIP: archive not found",
       "pkunzip: 2 problems in 1 archive"},
      {{"-t", "D:\\JUNK.ZIP"},
       1,
       "pkunzip: D:\\JUNK.ZIP: not a valid archive: ",
       "pkunzip: 1 problem in 1 archive"},
      {{"-v", "D:\\JUNK.ZIP"},
       1,
       "pkunzip: D:\\JUNK.ZIP: not a valid archive: ",
       "pkunzip: 1 problem in 1 archive"},
      {{"-t", "-v", "D:\\JUNK.ZIP"}, 2, "pkunzip: -t and -v cannot be combined", ""},
      {{"-t"}, 2, "pkunzip: usage: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramRun r = t.Pkunzip(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.firstErr, 0), 0u) << r.err;
    if (c.status == 1) {
      EXPECT_EQ(r.LastErrLine(), c.lastErr) << r.err;
    }
  }
}

TEST(PkunzipView, ListsTheFieldsOfEveryEntry) {
  Drives t;
  Spit(t.c / "W/A.DAT", std::string(100000, 'a'));
  SetMtime(t.c / "W/A.DAT", 1580702706);  // 2020-02-03 04:05:06 UTC
  // The CRC is that of the uncompressed data, so the same value is expected for all three methods.
  const std::string crcA = "1be2fa87";
  struct Case {
    const char* archive;
    std::vector<std::string> pkzip;  // options, or none for a raw archive
    std::vector<RawEntry> raw;
    std::vector<std::vector<std::string>> rows;  // fields; "?" for the compressed size
    std::vector<std::string> totals;
  };
  // A ratio of 100% beside a compressed size above zero is a rounded figure. The empty archive
  // must show 0%, though its total length is 0.
  const std::vector<Case> cases = {
      {"DEFLATE.ZIP",
       {"-ex"},
       {},
       {{"100000", "Deflated", "?", "100%", "2020-02-03", "04:05", crcA, "A.DAT"}},
       {"100000", "?", "100%", "1", "entry"}},
      {"STORED.ZIP",
       {"-e0"},
       {},
       {{"100000", "Stored", "100000", "0%", "2020-02-03", "04:05", crcA, "A.DAT"}},
       {"100000", "100000", "0%", "1", "entry"}},
      {"BZIP2.ZIP",
       {"-eb"},
       {},
       {{"100000", "BZip2", "?", "100%", "2020-02-03", "04:05", crcA, "A.DAT"}},
       {"100000", "?", "100%", "1", "entry"}},
      {"EMPTY.ZIP", {}, {}, {}, {"0", "0", "0%", "0", "entries"}},
      {"TAB.ZIP",
       {},
       {{"T\tAB.TXT", "x"}, {"CR\r.TXT", ""}},
       {{"1", "Stored", "1", "0%", "2020-01-01", "00:00", "8cdc1683", "T\\tAB.TXT"},
        {"0", "Stored", "0", "0%", "2020-01-01", "00:00", "00000000", "CR\\x0d.TXT"}},
       {"1", "1", "0%", "2", "entries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string dosName = std::string("D:\\") + c.archive;
    // No options means a raw archive; with no raw entries either, as for EMPTY.ZIP, it is an
    // archive without entries.
    if (c.pkzip.empty()) {
      Spit(t.d / c.archive, RawZip(c.raw));
    } else {
      std::vector<std::string> args = c.pkzip;
      args.insert(args.end(), {dosName, "C:\\W\\A.DAT"});
      ASSERT_EQ(t.Pkzip(args).status, 0);
    }
    // The compressed size as libzip reads it.
    std::string compressed = "0";
    // Only entry 0 is read, which is enough because "?" stands only in cases with one entry. For
    // the empty archive the size stays "0".
    if (zip_t* za = zip_open((t.d / c.archive).c_str(), ZIP_RDONLY, nullptr)) {
      zip_stat_t st;
      if (zip_stat_index(za, 0, 0, &st) == 0) compressed = std::to_string(st.comp_size);
      zip_discard(za);
    }
    const ProgramRun r = t.Pkunzip({"-v", dosName});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // Three lines come before the rows and two after them, the last being the totals: the two rows
    // of TAB.ZIP make 7 lines.
    ASSERT_EQ(lines.size(), 5 + c.rows.size()) << r.out;
    EXPECT_EQ(lines[0], "Archive: " + dosName);
    EXPECT_EQ(Fields(lines[1]), (std::vector<std::string>{"Length", "Method", "Size", "Ratio",
                                                          "Date", "Time", "CRC-32", "Name"}));
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      std::vector<std::string> want = c.rows[i];
      std::replace(want.begin(), want.end(), std::string("?"), compressed);
      EXPECT_EQ(Fields(lines[3 + i]), want);
    }
    std::vector<std::string> totals = c.totals;
    std::replace(totals.begin(), totals.end(), std::string("?"), compressed);
    EXPECT_EQ(Fields(lines.back()), totals);
  }
}

TEST(PkunzipNames, PrintedNamesCarryNoRawControlBytes) {
  struct Case {
    std::string name;
    bool utf8;
    std::string shown;
    std::optional<std::string> hostName = std::nullopt;  // the exact host path, if carried
  };
  // Without the utf8 flag a name is read as code page 437. Bytes that are not valid UTF-8 are
  // escaped one by one, and a backslash already in a name is not doubled. Where a host name is
  // carried, it is shown in place of the record's name, so %09 appears as \t.
  const std::vector<Case> cases = {
      {"KX/USERS.DAT", false, "KX/USERS.DAT"},
      {"A\tB\x1b[2J\x7f.DAT", false, "A\\tB\\x1b[2J\\x7f.DAT"},
      {"MEN\x9a.BBS", false, "MEN\xc3\x9c.BBS"},  // code page 437 0x9A is Ü
      {"\xe6\x97\xa5\xe6\x9c\xac.DAT", true, "\xe6\x97\xa5\xe6\x9c\xac.DAT"},
      {"C1\xc2\x85.DAT", true, "C1\\xc2\\x85.DAT"},               // U+0085, a C1 control
      {"BAD\xc4\xe9.DAT", true, "BAD\\xc4\\xe9.DAT"},             // not UTF-8
      {"LONG\xe0\x80\xaf.DAT", true, "LONG\\xe0\\x80\\xaf.DAT"},  // an overlong '/'
      {"..\\..\\J.DAT", false, "..\\..\\J.DAT"},
      {"KX/A%09B.DAT", false, "KX/A\\tB.DAT", "KX/A\tB.DAT"},
      {"KX/%C4%E9.DAT", false, "KX/\\xc4\\xe9.DAT", "KX/\xc4\xe9.DAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    zip::CatalogEntry e;
    e.record.name = c.name;
    e.record.utf8 = c.utf8;
    e.hostName = c.hostName;
    EXPECT_EQ(zip::ShownEntryName(e), c.shown);
  }
}

}  // namespace
}  // namespace kx::ziptest
