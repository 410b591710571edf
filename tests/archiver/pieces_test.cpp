// Deflate and bzip2 pieces compressed independently must join into one
// stream that decompresses to the concatenated input, whatever bit the
// pieces end on.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <random>

#include "lib/bzip2_pieces.h"
#include "lib/deflate_pieces.h"
#include "lib/zip_records.h"

namespace kx::zip {
namespace {

// `complete` comes back true only when a final block was reached and it used up the last input
// byte. The text decoded before an error is still returned, so callers check both results.
std::string Inflate(const std::vector<std::uint8_t>& stream, bool& complete) {
  z_stream s{};
  // Negative window bits select raw deflate with a 32 KiB window and no zlib header or trailer. No
  // checksum is verified here, so comparing the output with the input is the real test.
  inflateInit2(&s, -15);
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  s.next_in = const_cast<Bytef*>(stream.data());
  s.avail_in = static_cast<uInt>(stream.size());
  int r = Z_OK;
  // Ends on the final block or on any error. Input that runs out before a final block cannot loop
  // forever: inflate then makes no progress and returns Z_BUF_ERROR.
  while (r == Z_OK) {
    s.next_out = buf.data();
    s.avail_out = static_cast<uInt>(buf.size());
    r = inflate(&s, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - s.avail_out);
  }
  // A final-block bit set in an earlier piece would also give Z_STREAM_END, but with the later
  // pieces unread; the `avail_in` test catches that.
  complete = r == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return out;
}

// The standard fixes the output of mt19937, so a seed gives the same text on every run. The few
// repeated words compress well, and the last one may be cut to reach exactly `n` bytes.
std::string Text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"\x1b[1;33m", "CALLER ",      "logged on ", "at 12:04 ",
                         "\r\n",       "\xCD\xCD\xCD", "SysOp "};
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

// Takes the low byte of each draw, which leaves deflate nothing to shorten.
std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(DeflatePieces, JoinedPiecesInflateToTheWholeInput) {
  struct Case {
    const char* what;
    std::string data;
    std::size_t piece;
    int level;
  };
  // The sizes decide how the last piece falls: 300,000 bytes in pieces of 77,777 end with one of
  // 66,669, the 300,001 mixed bytes end with a piece of a single byte, and 3,000 bytes by sevens
  // make 429 pieces, the last of four.
  const std::vector<Case> cases = {
      {"text in many pieces", Text(1 << 20, 1), 65536, 9},
      {"text, odd piece size, max level", Text(300000, 2), 77777, 12},
      {"random data (stored blocks)", Random(500000, 3), 131072, 6},
      {"zeros", std::string(400000, '\0'), 100000, 1},
      {"mixed, tiny last piece", Text(200000, 4) + Random(100001, 5), 100000, 9},
      {"pieces of a few bytes (fixed codes)", Text(3000, 6), 7, 6},
      {"long runs and long codes", Text(150000, 7) + std::string(70000, ' ') + Random(3000, 8),
       50000, 10},
      {"fastest level", Text(400000, 9), 123456, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceCompressor compressor(c.level);
    // `piece` is reused without being cleared, so Compress has to replace its contents; if it
    // appended, earlier pieces would be joined twice.
    std::vector<std::uint8_t> joined, piece;
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.data.data());
    for (std::size_t off = 0; off < c.data.size(); off += c.piece) {
      const std::size_t n = std::min(c.piece, c.data.size() - off);
      // True for exactly one piece. The decoder stops at a final block, so no earlier piece may
      // carry one.
      const bool last = off + n == c.data.size();
      ASSERT_TRUE(compressor.Compress(p + off, n, last, piece));
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    bool complete = false;
    EXPECT_EQ(Inflate(joined, complete), c.data);
    EXPECT_TRUE(complete);
  }
}

TEST(DeflatePieces, MalformedStreamIsNotMadeJoinable) {
  // Deflate reads bits from the low end: the first byte gives the final-block bit and then block
  // type 3, which is reserved, so the stream is invalid from its first block.
  std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_FALSE(MakeJoinable(junk));
  // A real stream cut short, and one whose stored block claims more bytes
  // than there are.
  PieceCompressor compressor(6);
  const std::string text = Text(50000, 10);
  std::vector<std::uint8_t> stream;
  ASSERT_TRUE(compressor.Compress(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                  true, stream));
  // The stream was complete before this, so the cut is its only defect.
  stream.resize(stream.size() / 2);
  EXPECT_FALSE(MakeJoinable(stream));
  // A final stored block with length 0x0010 and the matching complement 0xFFEF: the header is
  // consistent in itself, but it promises 16 bytes and two follow.
  std::vector<std::uint8_t> stored = {0x01, 0x10, 0x00, 0xEF, 0xFF, 'a', 'b'};
  EXPECT_FALSE(MakeJoinable(stored));
}

// Decompresses a whole bzip2 stream; libbz2 checks every block's CRC and
// the combined CRC at the end.
int Bunzip(const std::vector<std::uint8_t>& stream, std::size_t expected, std::string& out) {
  // The spare byte lets a stream that gives one byte too many show up as a wrong size; one that
  // gives still more fails for lack of room.
  out.assign(expected + 1, '\0');
  unsigned n = static_cast<unsigned>(out.size());
  // libbz2 stops at the first end-of-stream marker. Whole streams merely laid end to end would
  // return BZ_OK with just the first piece's bytes, so callers must compare the output as well.
  const int r = BZ2_bzBuffToBuffDecompress(
      out.data(), &n, const_cast<char*>(reinterpret_cast<const char*>(stream.data())),
      static_cast<unsigned>(stream.size()), 0, 0);
  out.resize(n);
  return r;
}

// Runs of `length` equal bytes, the byte changing from run to run.
std::string Runs(std::size_t n, unsigned length) {
  std::string s;
  // Neighbouring runs differ even where the letters wrap from z to a, so two runs never merge into
  // a longer one.
  for (unsigned i = 0; s.size() < n; ++i) s.append(length, static_cast<char>('a' + i % 26));
  s.resize(n);
  return s;
}

// Joins pieces of `data`: the first of `first` bytes (0: `piece`), the
// others of `piece` bytes. `blockSkew` miscounts every piece's blocks.
// `index`, when given, gets where the pieces lie, as pkzip stores it.
std::vector<std::uint8_t> JoinBzip2(const std::string& data, std::size_t piece, std::size_t first,
                                    std::uint32_t blockSkew = 0, PieceIndex* index = nullptr) {
  Bzip2Compressor compressor;
  Bzip2Joiner joiner;
  std::vector<std::uint8_t> joined, stream;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t n = std::min(off == 0 && first > 0 ? first : piece, data.size() - off);
    Bzip2Piece info;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    EXPECT_TRUE(compressor.Compress(p + off, n, stream, info));
    info.blocks += blockSkew;
    // Append returns the bit at which the piece's blocks begin in `joined`, which need not be a
    // byte boundary.
    const std::uint64_t start = joiner.Append(stream.data(), info, joined);
    if (index != nullptr) index->pieces.push_back({start, static_cast<std::uint32_t>(n), info.crc});
    off += n;
  }
  // Must be read before Finish, which adds the end of the stream; those bits belong to no piece.
  if (index != nullptr) index->endBit = joiner.Bits();
  joiner.Finish(joined);
  return joined;
}

TEST(Bzip2Pieces, JoinedStreamsDecompressToTheWholeInput) {
  // The block count matters from the second piece on (the combined CRC
  // turns by one bit per block before it), so `blocks` is that piece's.
  struct Case {
    const char* what;
    std::string data;
    std::size_t piece, first;
    std::uint32_t blocks;
  };
  // bzip2 first turns a run of four into four bytes and a count. 720,000 bytes in such runs thus
  // become 900,000, while a block at level 9 takes 899,981; 719,980 bytes become 899,975 and just
  // fit.
  const std::vector<Case> cases = {
      {"text, pieces of two blocks", Text(3u << 20, 11), 1u << 20, 0, 2},
      {"random bytes, pieces of two blocks", Random(2500000, 12), 1100000, 0, 2},
      {"runs of four grow by a quarter: 720,000 bytes need a second block", Runs(2000000, 4),
       720000, 0, 2},
      {"runs of four just fitting one block", Runs(1439960, 4), 719980, 0, 1},
      {"long runs shrink fifty-fold: one block", Runs(6u << 20, 300), 3u << 20, 0, 1},
      {"runs of 255 up to a block end", Runs(46001000, 255), 46000000, 1000, 2},
      {"pieces of a few bytes", Text(100, 13), 7, 0, 1},
      {"one piece", Text(500000, 14), 1u << 20, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.data.data());
    // Offset of the second piece, or 0 when the data makes only one.
    const std::size_t at = c.data.size() > c.piece ? (c.first > 0 ? c.first : c.piece) : 0;
    EXPECT_EQ(Bzip2BlockCount(p + at, std::min(c.piece, c.data.size() - at), kBzip2BlockSize100k),
              c.blocks);
    std::string out;
    PieceIndex index;
    const auto joined = JoinBzip2(c.data, c.piece, c.first, 0, &index);
    ASSERT_EQ(Bunzip(joined, c.data.size(), out), BZ_OK);
    // Not EXPECT_EQ, which would print megabytes on a mismatch.
    EXPECT_TRUE(out == c.data);
    // Every piece cut out of the joined stream by its index decodes alone,
    // and the index survives its extra field.
    const auto field = EncodePieceIndex(index);
    PieceIndex back;
    const bool longPiece = std::any_of(index.pieces.begin(), index.pieces.end(),
                                       [](const auto& p) { return p.length > kMaxIndexedPiece; });
    EXPECT_EQ(DecodePieceIndex(field.data(), field.size(), kMethodBzip2, c.data.size(),
                               joined.size(), back),
              !longPiece);
    // The refusal was the expected result; the original index stands in so that the long piece is
    // still cut out and decoded below.
    if (longPiece) back = index;
    ASSERT_EQ(back.pieces.size(), index.pieces.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < back.pieces.size(); ++i) {
      const auto& span = back.pieces[i];
      const std::uint64_t end = back.EndBit(i);
      std::vector<std::uint8_t> stream;
      // The bits between two starts hold blocks only. PieceStream makes them a stream that libbz2
      // accepts, which takes the piece's own CRC and not the combined one of the whole entry.
      Bzip2Joiner::PieceStream(joined.data(), span.startBit, end - span.startBit, span.crc, stream);
      ASSERT_EQ(Bunzip(stream, span.length, out), BZ_OK);
      // The reader's decoder, which needs the exact size.
      Bzip2Decompressor decoder;
      std::vector<std::uint8_t> decoded(span.length);
      EXPECT_TRUE(decoder.DecodeAll(stream.data(), stream.size(), decoded.data(), decoded.size()));
      EXPECT_FALSE(
          decoder.DecodeAll(stream.data(), stream.size(), decoded.data(), decoded.size() - 1));
      // The last byte lies behind all the data, in the closing CRC. A decoder that stopped as soon
      // as its output was full would not notice that it is gone.
      EXPECT_FALSE(
          decoder.DecodeAll(stream.data(), stream.size() - 1, decoded.data(), decoded.size()));
      EXPECT_TRUE(out == c.data.substr(from, span.length)) << "piece " << i;
      from += span.length;
    }
  }
  // A wrong block count gives a wrong combined CRC, which the reader refuses.
  std::string out;
  // Four pieces, since a single one would not show the error: the combined CRC starts at zero, and
  // turning zero changes nothing. The blocks themselves stay intact, so only the check at the end
  // can fail.
  EXPECT_EQ(Bunzip(JoinBzip2(Text(1u << 20, 15), 300000, 0, 1), 1u << 20, out), BZ_DATA_ERROR);
}

TEST(Bzip2Pieces, IndexesThatDoNotFitTheEntryAreRefused) {
  PieceIndex good;
  good.pieces = {{32, 1000, 1}, {4032, 1000, 2}};
  // 8,032 bits are 1,004 bytes. The stream's end marker and combined CRC need 10 more, so the
  // usual 1,020 bytes suffice, while the 1,009 of one case leave only five.
  good.endBit = 8032;
  struct Case {
    const char* what;
    // Each change breaks one rule and adjusts the sizes where needed, so that a refusal cannot
    // come from another check.
    std::function<void(PieceIndex&, std::uint64_t& size, std::uint64_t& compressed)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as written", [](PieceIndex&, std::uint64_t&, std::uint64_t&) {}, true},
      {"sizes do not add up", [](PieceIndex&, std::uint64_t& size, std::uint64_t&) { size = 1999; },
       false},
      {"first piece not after the header",
       [](PieceIndex& x, std::uint64_t&, std::uint64_t&) { x.pieces[0].startBit = 33; }, false},
      {"pieces out of order",
       [](PieceIndex& x, std::uint64_t&, std::uint64_t&) { x.pieces[1].startBit = 32; }, false},
      {"end past the data",
       [](PieceIndex&, std::uint64_t&, std::uint64_t& compressed) { compressed = 1009; }, false},
      {"piece longer than any pkzip writes",
       [](PieceIndex& x, std::uint64_t& size, std::uint64_t&) {
         x.pieces[1].length = kMaxIndexedPiece + 1;
         // Keeps the sum of the lengths right, leaving the piece's length as the only thing to
         // refuse.
         size = 1000 + x.pieces[1].length;
       },
       false},
      {"more compressed bits than bzip2 can need",
       [](PieceIndex& x, std::uint64_t& size, std::uint64_t&) {
         x.pieces[0].length = 1;  // at most 601 bytes, 4,808 bits
         // One bit more than the limit. The second piece still has 3,191 bits before the end, so
         // the order stays valid.
         x.pieces[1].startBit = 32 + 4809;
         size = 1001;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceIndex x = good, back;
    std::uint64_t size = 2000, compressed = 1020;
    c.change(x, size, compressed);
    const auto field = EncodePieceIndex(x);
    EXPECT_EQ(DecodePieceIndex(field.data(), field.size(), kMethodBzip2, size, compressed, back),
              c.accepted);
  }
  const auto field = EncodePieceIndex(good);
  PieceIndex back;
  EXPECT_FALSE(DecodePieceIndex(field.data(), field.size() - 1, kMethodBzip2, 2000, 1020,
                                back));  // cut short
}

// A deflate entry's pieces begin on byte boundaries, the first at the
// data's start, and the last ends with the data.
TEST(DeflatePieces, IndexesThatDoNotFitTheEntryAreRefused) {
  PieceIndex good;
  good.pieces = {{0, 1000, 1}, {4000, 1000, 2}};
  // 8,000 bits are exactly the 1,000 compressed bytes used below. Unlike bzip2, nothing may follow
  // the last piece, so both 999 and 1,001 are refused.
  good.endBit = 8000;
  struct Case {
    const char* what;
    std::function<void(PieceIndex&, std::uint64_t& compressed, std::uint16_t& method)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as written", [](PieceIndex&, std::uint64_t&, std::uint16_t&) {}, true},
      {"the first piece after the start",
       [](PieceIndex& x, std::uint64_t&, std::uint16_t&) { x.pieces[0].startBit = 8; }, false},
      {"a piece between bytes",
       [](PieceIndex& x, std::uint64_t&, std::uint16_t&) { x.pieces[1].startBit = 4001; }, false},
      {"the end before the data's",
       [](PieceIndex&, std::uint64_t& compressed, std::uint16_t&) { compressed = 1001; }, false},
      {"the end past the data's",
       [](PieceIndex&, std::uint64_t& compressed, std::uint16_t&) { compressed = 999; }, false},
      {"pieces out of order",
       [](PieceIndex& x, std::uint64_t&, std::uint16_t&) { x.pieces[1].startBit = 0; }, false},
      {"laid out as bzip2's, after its header",
       [](PieceIndex& x, std::uint64_t&, std::uint16_t&) { x.pieces[0].startBit = 32; }, false},
      {"an entry neither deflate nor bzip2",
       [](PieceIndex&, std::uint64_t&, std::uint16_t& method) { method = kMethodStore; }, false},
      {"more compressed bytes than a piece can need",
       [](PieceIndex& x, std::uint64_t&, std::uint16_t&) {
         x.pieces[0].length = 10;  // at most 610 bytes
         x.pieces[1].length = 1990;
         // 611 bytes for the first piece, one over its limit, and on a byte boundary so that the
         // alignment rule is not what refuses it. The lengths still add up to 2,000.
         x.pieces[1].startBit = 8 * 611;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceIndex x = good, back;
    std::uint64_t compressed = 1000;
    std::uint16_t method = kMethodDeflate;
    c.change(x, compressed, method);
    const auto field = EncodePieceIndex(x);
    EXPECT_EQ(DecodePieceIndex(field.data(), field.size(), method, 2000, compressed, back),
              c.accepted);
  }
}

TEST(Bzip2Pieces, StreamsThatDoNotEndLikeOneAreRefused) {
  Bzip2Piece info;
  // Begins like a bzip2 stream at level 9, so the refusal has to come from the missing end marker.
  const std::vector<std::uint8_t> junk = {'B', 'Z', 'h', '9', 1, 2,  3,  4,
                                          5,   6,   7,   8,   9, 10, 11, 12};
  EXPECT_FALSE(ParseBzip2End(junk.data(), junk.size(), info));
  Bzip2Compressor compressor;
  const std::string text = Text(50000, 16);
  std::vector<std::uint8_t> stream;
  ASSERT_TRUE(compressor.Compress(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                  stream, info));
  // The end is an 80-bit marker and CRC plus at most seven padding bits. With a byte gone, fewer
  // than 32 bits follow the marker, whichever bit it starts on.
  stream.pop_back();
  EXPECT_FALSE(ParseBzip2End(stream.data(), stream.size(), info));
}

}  // namespace
}  // namespace kx::zip
