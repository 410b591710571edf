#include "lib/deflate_pieces.h"

#include <libdeflate.h>
#include <zlib.h>

#include <new>

namespace kx::zip {

PieceCompressor::PieceCompressor(int level) : c_(libdeflate_alloc_compressor(level)) {
  if (c_ == nullptr) throw std::bad_alloc();
}

PieceCompressor::~PieceCompressor() { libdeflate_free_compressor(c_); }

bool PieceCompressor::Compress(const std::uint8_t* data, std::size_t size, bool last,
                               std::vector<std::uint8_t>& out) {
  out.resize(libdeflate_deflate_compress_bound(c_, size) + 8);
  const std::size_t n = libdeflate_deflate_compress(c_, data, size, out.data(), out.size());
  if (n == 0) return false;
  out.resize(n);
  return last || MakeJoinable(out);
}

bool MakeJoinable(std::vector<std::uint8_t>& stream) {
  // zlib's inflate with Z_BLOCK stops at every block boundary and tells how
  // many bits of the last byte it took are still unused; that gives the bit
  // position where each block starts and where the final one ends.
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return false;
  std::vector<std::uint8_t> scratch(1 << 16);
  s.next_in = stream.data();
  s.avail_in = static_cast<uInt>(stream.size());
  std::uint64_t lastStart = 0, end = 0;
  bool ok = false;
  for (;;) {
    s.next_out = scratch.data();
    s.avail_out = static_cast<uInt>(scratch.size());
    const int r = inflate(&s, Z_BLOCK);
    if (r != Z_OK && r != Z_BUF_ERROR) break;
    if (s.data_type & 128) {
      const std::uint64_t pos = static_cast<std::uint64_t>(s.total_in) * 8 - (s.data_type & 63);
      if (s.data_type & 64) {
        end = pos;
        ok = true;
        break;
      }
      lastStart = pos;
    }
    if (r == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  inflateEnd(&s);
  if (!ok) return false;
  stream.resize((end + 7) / 8);
  stream[lastStart / 8] &= static_cast<std::uint8_t>(~(1u << (lastStart % 8)));
  if (end % 8) stream.back() &= static_cast<std::uint8_t>((1u << (end % 8)) - 1);
  // An empty stored block: three header bits (not final, type 0), padding to
  // the byte boundary, then LEN 0 and NLEN 0xFFFF.
  const unsigned freeBits = (8 - end % 8) % 8;
  if (freeBits < 3) stream.push_back(0);
  for (std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) stream.push_back(b);
  return true;
}

}  // namespace kx::zip
