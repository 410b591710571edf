// Deflate pieces compressed independently must join into one stream that
// inflates to the concatenated input, whatever bit the pieces end on.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "lib/deflate_pieces.h"

namespace kx::zip {
namespace {

std::string Inflate(const std::vector<std::uint8_t>& stream, bool& complete) {
  z_stream s{};
  inflateInit2(&s, -15);
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  s.next_in = const_cast<Bytef*>(stream.data());
  s.avail_in = static_cast<uInt>(stream.size());
  int r = Z_OK;
  while (r == Z_OK) {
    s.next_out = buf.data();
    s.avail_out = static_cast<uInt>(buf.size());
    r = inflate(&s, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - s.avail_out);
  }
  complete = r == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return out;
}

std::string Text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"\x1b[1;33m", "CALLER ", "logged on ", "at 12:04 ", "\r\n", "\xCD\xCD\xCD", "SysOp "};
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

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
  const std::vector<Case> cases = {
      {"text in many pieces", Text(1 << 20, 1), 65536, 9},
      {"text, odd piece size, max level", Text(300000, 2), 77777, 12},
      {"random data (stored blocks)", Random(500000, 3), 131072, 6},
      {"zeros", std::string(400000, '\0'), 100000, 1},
      {"mixed, tiny last piece", Text(200000, 4) + Random(100001, 5), 100000, 9},
      {"pieces of a few bytes (fixed codes)", Text(3000, 6), 7, 6},
      {"long runs and long codes", Text(150000, 7) + std::string(70000, ' ') + Random(3000, 8), 50000, 10},
      {"fastest level", Text(400000, 9), 123456, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceCompressor compressor(c.level);
    std::vector<std::uint8_t> joined, piece;
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.data.data());
    for (std::size_t off = 0; off < c.data.size(); off += c.piece) {
      const std::size_t n = std::min(c.piece, c.data.size() - off);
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
  std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_FALSE(MakeJoinable(junk));
  // A real stream cut short, and one whose stored block claims more bytes
  // than there are.
  PieceCompressor compressor(6);
  const std::string text = Text(50000, 10);
  std::vector<std::uint8_t> stream;
  ASSERT_TRUE(compressor.Compress(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), true, stream));
  stream.resize(stream.size() / 2);
  EXPECT_FALSE(MakeJoinable(stream));
  std::vector<std::uint8_t> stored = {0x01, 0x10, 0x00, 0xEF, 0xFF, 'a', 'b'};
  EXPECT_FALSE(MakeJoinable(stored));
}

}  // namespace
}  // namespace kx::zip
