#include "lib/deflate_pieces.h"

#include <libdeflate.h>

#include <algorithm>
#include <iterator>
#include <new>

namespace kx::zip {

namespace {

// Reads a deflate stream least significant bit first, as the format packs
// it. Past the end it yields zero bits; Overrun() then tells.
class BitReader {
 public:
  BitReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  // Makes at least 56 bits available: enough for any one symbol with its
  // length and distance and their extra bits.
  void Refill() {
    if (count_ >= 56) return;
    if (pos_ + 8 <= n_) {
      // Eight bytes at once (the compiler makes this one load); the bits of
      // the byte that only partly fits are loaded again next time.
      std::uint64_t word = 0;
      for (unsigned i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(p_[pos_ + i]) << (8 * i);
      bits_ |= word << count_;
      pos_ += (63 - count_) / 8;
      count_ |= 56;
      return;
    }
    while (count_ < 56) {
      if (pos_ < n_) bits_ |= static_cast<std::uint64_t>(p_[pos_]) << count_;
      ++pos_;
      count_ += 8;
    }
  }
  std::uint32_t Peek(unsigned n) const {
    return static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
  }
  void Drop(unsigned n) { bits_ >>= n, count_ -= n; }
  std::uint32_t Take(unsigned n) {
    if (count_ < n) Refill();
    const std::uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  // The position in bits.
  std::uint64_t Position() const { return static_cast<std::uint64_t>(pos_) * 8 - count_; }
  void Align() { Drop(count_ % 8); }
  // Skips whole bytes from a byte boundary.
  void Skip(std::size_t bytes) {
    const std::uint64_t at = Position() / 8 + bytes;
    bits_ = 0, count_ = 0;
    pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(at, std::uint64_t{n_} + 64));
  }
  bool Overrun() const { return Position() > std::uint64_t{n_} * 8; }

 private:
  const std::uint8_t* p_;
  std::size_t n_, pos_ = 0;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

// A canonical Huffman code for decoding: a direct table for the codes of up
// to kFastBits bits, and a walk over the counts per length for longer ones.
struct Huffman {
  static constexpr unsigned kFastBits = 10;
  std::uint16_t fast[1u << kFastBits];  // symbol << 4 | length; 0 for longer codes
  std::uint16_t count[16];
  std::uint16_t symbols[288];  // in code order

  bool Build(const std::uint8_t* lengths, unsigned n) {
    std::fill(std::begin(count), std::end(count), std::uint16_t{0});
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len < 16; ++len) {
      left = left * 2 - count[len];
      if (left < 0) return false;  // over-subscribed
    }
    std::uint16_t offset[16] = {};
    for (unsigned len = 1; len < 15; ++len)
      offset[len + 1] = static_cast<std::uint16_t>(offset[len] + count[len]);
    for (unsigned i = 0; i < n; ++i) {
      if (lengths[i] != 0) symbols[offset[lengths[i]]++] = static_cast<std::uint16_t>(i);
    }
    std::fill(std::begin(fast), std::end(fast), std::uint16_t{0});
    // Codes are packed most significant bit first, so the table is indexed
    // by the bit-reversed code.
    unsigned code = 0, index = 0;
    for (unsigned len = 1; len <= kFastBits; ++len) {
      for (unsigned k = 0; k < count[len]; ++k, ++code, ++index) {
        unsigned reversed = 0;
        for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        const auto entry = static_cast<std::uint16_t>(symbols[index] << 4 | len);
        for (unsigned fill = reversed; fill < (1u << kFastBits); fill += 1u << len)
          fast[fill] = entry;
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 for a code that the table does not have. Needs
  // at least 15 bits available.
  int Decode(BitReader& in) const {
    const std::uint16_t e = fast[in.Peek(kFastBits)];
    if (e != 0) {
      in.Drop(e & 15u);
      return e >> 4;
    }
    const std::uint32_t bits = in.Peek(15);
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len < 16; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1u);
      const int n = count[len];
      if (code - n < first) {
        in.Drop(len);
        return symbols[index + (code - first)];
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }
};

constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads the code lengths of a dynamic block's header and builds its codes.
bool ReadDynamicCodes(BitReader& in, Huffman& litlen, Huffman& dist) {
  const unsigned nlen = in.Take(5) + 257, ndist = in.Take(5) + 1, ncode = in.Take(4) + 4;
  if (nlen > 286 || ndist > 30) return false;
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(in.Take(3));
  Huffman lencode;
  if (!lencode.Build(lengths, 19)) return false;
  std::fill(std::begin(lengths), std::end(lengths), std::uint8_t{0});
  for (unsigned i = 0; i < nlen + ndist;) {
    in.Refill();
    const int sym = lencode.Decode(in);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat;
    if (sym == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.Take(2);
    } else if (sym == 17) {
      repeat = 3 + in.Take(3);
    } else {
      repeat = 11 + in.Take(7);
    }
    if (i + repeat > nlen + ndist) return false;
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  return litlen.Build(lengths, nlen) && dist.Build(lengths + nlen, ndist);
}

// Walks the blocks of a raw deflate stream without producing its output:
// the bit positions where its final block starts and ends.
bool FindLastBlock(const std::uint8_t* data, std::size_t size, std::uint64_t& lastStart,
                   std::uint64_t& end) {
  BitReader in(data, size);
  Huffman litlen, dist;
  for (;;) {
    in.Refill();
    const std::uint64_t start = in.Position();
    const bool final = in.Take(1) != 0;
    const unsigned type = in.Take(2);
    if (type == 0) {
      in.Align();
      const std::uint32_t len = in.Take(16), nlen = in.Take(16);
      if ((len ^ 0xFFFFu) != nlen) return false;
      in.Skip(len);
    } else if (type == 3) {
      return false;
    } else {
      if (type == 1) {
        std::uint8_t lengths[288 + 30];
        std::fill(lengths, lengths + 144, std::uint8_t{8});
        std::fill(lengths + 144, lengths + 256, std::uint8_t{9});
        std::fill(lengths + 256, lengths + 280, std::uint8_t{7});
        std::fill(lengths + 280, lengths + 318, std::uint8_t{8});
        std::fill(lengths + 288, lengths + 318, std::uint8_t{5});
        litlen.Build(lengths, 288);
        dist.Build(lengths + 288, 30);
      } else if (!ReadDynamicCodes(in, litlen, dist)) {
        return false;
      }
      for (;;) {
        in.Refill();
        if (in.Overrun()) return false;
        const int sym = litlen.Decode(in);
        if (sym < 256) {
          if (sym < 0) return false;
          continue;
        }
        if (sym == 256) break;
        if (sym > 285) return false;
        in.Drop(kLengthExtra[sym - 257]);
        const int d = dist.Decode(in);
        if (d < 0 || d > 29) return false;
        in.Drop(kDistanceExtra[d]);
      }
    }
    if (in.Overrun()) return false;
    if (final) {
      lastStart = start;
      end = in.Position();
      return true;
    }
  }
}

}  // namespace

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
  std::uint64_t lastStart = 0, end = 0;
  const bool ok = FindLastBlock(stream.data(), stream.size(), lastStart, end);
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
