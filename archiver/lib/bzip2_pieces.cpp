#include "lib/bzip2_pieces.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace kx::zip {
namespace {

constexpr std::uint64_t kEndMagic = 0x177245385090;  // the end-of-stream marker

// `n` (at most 57) bits at bit `at`, most significant first, as bzip2 packs
// them.
std::uint64_t BitsAt(const std::uint8_t* p, std::uint64_t at, unsigned n) {
  std::uint64_t v = 0;
  for (std::uint64_t i = at / 8; i <= (at + n - 1) / 8; ++i) v = v << 8 | p[i];
  const unsigned extra = static_cast<unsigned>((8 - (at + n) % 8) % 8);
  return (v >> extra) & ((std::uint64_t{1} << n) - 1);
}

std::uint32_t RotateLeft(std::uint32_t v, std::uint32_t n) {
  n %= 32;
  return n == 0 ? v : (v << n) | (v >> (32 - n));
}

}  // namespace

Bzip2Memory::~Bzip2Memory() {
  for (const Block& b : blocks_) std::free(b.p);
}

void Bzip2Memory::Attach(bz_stream& s) {
  s.bzalloc = &Alloc;
  s.bzfree = &Free;
  s.opaque = this;
}

void* Bzip2Memory::Alloc(void* self, int items, int size) {
  auto& blocks = static_cast<Bzip2Memory*>(self)->blocks_;
  const long long bytes = static_cast<long long>(items) * size;
  if (bytes <= 0 || bytes > INT_MAX) return nullptr;
  for (Block& b : blocks) {
    if (!b.used && b.size == bytes) {
      b.used = true;
      return b.p;
    }
  }
  void* p = std::malloc(static_cast<std::size_t>(bytes));
  if (p != nullptr) blocks.push_back({p, static_cast<int>(bytes), true});
  return p;
}

void Bzip2Memory::Free(void* self, void* p) {
  for (Block& b : static_cast<Bzip2Memory*>(self)->blocks_) {
    if (b.p == p) b.used = false;
  }
}

bool Bzip2Compressor::Compress(const std::uint8_t* data, std::size_t size,
                               std::vector<std::uint8_t>& out, Bzip2Piece& piece) {
  if (size > UINT_MAX) return false;
  bz_stream s{};
  memory_.Attach(s);
  if (BZ2_bzCompressInit(&s, kBzip2BlockSize100k, 0, 0) != BZ_OK) return false;
  // libbz2's bound for any input: 1% and 600 bytes more.
  out.resize(size + size / 100 + 600);
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  s.avail_in = static_cast<unsigned>(size);
  std::size_t produced = 0;
  int r;
  do {
    if (produced == out.size()) out.resize(out.size() + out.size() / 2);
    s.next_out = reinterpret_cast<char*>(out.data() + produced);
    s.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
    const unsigned before = s.avail_out;
    r = BZ2_bzCompress(&s, BZ_FINISH);
    produced += before - s.avail_out;
  } while (r == BZ_FINISH_OK);
  BZ2_bzCompressEnd(&s);
  if (r != BZ_STREAM_END) return false;
  out.resize(produced);
  if (!ParseBzip2End(out.data(), out.size(), piece)) return false;
  piece.blocks = Bzip2BlockCount(data, size, kBzip2BlockSize100k);
  return true;
}

bool Bzip2Decompressor::Begin() {
  End();
  s_ = bz_stream{};
  memory_.Attach(s_);
  open_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
  return open_;
}

void Bzip2Decompressor::End() {
  if (open_) BZ2_bzDecompressEnd(&s_);
  open_ = false;
}

int Bzip2Decompressor::Step(const std::uint8_t*& in, std::size_t& inLeft, std::uint8_t* out,
                            std::size_t outSize, std::size_t& produced) {
  if (!open_) return BZ_SEQUENCE_ERROR;
  s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  s_.avail_in = static_cast<unsigned>(std::min<std::size_t>(inLeft, UINT_MAX));
  s_.next_out = reinterpret_cast<char*>(out);
  s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(outSize, UINT_MAX));
  const unsigned inBefore = s_.avail_in, outBefore = s_.avail_out;
  const int r = BZ2_bzDecompress(&s_);
  in += inBefore - s_.avail_in;
  inLeft -= inBefore - s_.avail_in;
  produced = outBefore - s_.avail_out;
  if (r != BZ_OK) End();
  return r;
}

bool Bzip2Decompressor::DecodeAll(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                  std::size_t size) {
  if (!Begin()) return false;
  std::size_t done = 0;
  for (;;) {
    std::size_t produced = 0;
    const int r = Step(in, n, out + done, size - done, produced);
    done += produced;
    if (r == BZ_STREAM_END) return done == size && n == 0;
    // No progress: the input ended early, or there is more output than
    // `size` allows.
    if (r != BZ_OK || (produced == 0 && (n == 0 || done == size))) {
      End();
      return false;
    }
  }
}

// libbz2 first replaces runs of 4 to 255 equal bytes by four bytes and a
// count, and starts a new block when the current one holds its maximum
// (the block size less 19 bytes) and input is left; a run still open then
// goes on into the next block. The count follows those rules exactly.
std::uint32_t Bzip2BlockCount(const std::uint8_t* data, std::size_t size, int blockSize100k) {
  const std::int64_t most = std::int64_t{100000} * blockSize100k - 19;
  std::uint32_t blocks = size > 0 ? 1 : 0;
  std::int64_t held = 0;  // bytes in the current block
  unsigned ch = 256, run = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (held >= most) {
      ++blocks;
      held = 0;
    }
    const unsigned b = data[i];
    if (b != ch || run == 255) {
      if (ch < 256) held += run < 4 ? run : 5;
      ch = b;
      run = 1;
    } else {
      ++run;
    }
  }
  return blocks;
}

// The stream ends with the marker, the combined CRC and zero bits up to a
// byte boundary. The marker is not equal to itself shifted by one to seven
// bits, so only one padding length can fit.
bool ParseBzip2End(const std::uint8_t* stream, std::size_t size, Bzip2Piece& piece) {
  if (size < (kBzip2HeaderBits + kBzip2EndBits) / 8 || stream[0] != 'B' || stream[1] != 'Z' ||
      stream[2] != 'h' || stream[3] != '0' + kBzip2BlockSize100k) {
    return false;
  }
  const std::uint64_t total = std::uint64_t{size} * 8;
  for (unsigned pad = 0; pad < 8; ++pad) {
    const std::uint64_t end = total - pad;
    if (end < kBzip2HeaderBits + kBzip2EndBits) break;
    if (pad > 0 && BitsAt(stream, end, pad) != 0) continue;
    if (BitsAt(stream, end - kBzip2EndBits, 48) != kEndMagic) continue;
    piece.crc = static_cast<std::uint32_t>(BitsAt(stream, end - 32, 32));
    piece.blockBits = end - kBzip2EndBits - kBzip2HeaderBits;
    return true;
  }
  return false;
}

void Bzip2Joiner::PutBits(std::uint64_t value, unsigned n, std::vector<std::uint8_t>& out) {
  acc_ = (acc_ << n) | (value & ((std::uint64_t{1} << n) - 1));
  accBits_ += n;
  while (accBits_ >= 8) {
    accBits_ -= 8;
    out.push_back(static_cast<std::uint8_t>(acc_ >> accBits_));
    ++emitted_;
  }
  acc_ &= (std::uint64_t{1} << accBits_) - 1;
}

void Bzip2Joiner::Begin(std::vector<std::uint8_t>& out) {
  const std::uint8_t header[] = {'B', 'Z', 'h', '0' + kBzip2BlockSize100k};
  for (const std::uint8_t b : header) PutBits(b, 8, out);
  started_ = true;
}

void Bzip2Joiner::AppendBits(const std::uint8_t* src, std::uint64_t from, std::uint64_t n,
                             std::vector<std::uint8_t>& out) {
  src += from / 8;
  if (const unsigned skip = static_cast<unsigned>(from % 8); skip > 0 && n > 0) {
    // The source's first bits up to its next byte boundary.
    const unsigned k = static_cast<unsigned>(std::min<std::uint64_t>(8 - skip, n));
    PutBits(src[0] >> (8 - skip - k), k, out);
    n -= k;
    ++src;
  }
  const std::size_t whole = static_cast<std::size_t>(n / 8);
  const unsigned rest = static_cast<unsigned>(n % 8);
  if (accBits_ == 0) {
    out.insert(out.end(), src, src + whole);
  } else {
    // Every byte takes the pending bits in front of its own high bits.
    const unsigned k = accBits_;
    const std::size_t at = out.size();
    out.resize(at + whole);
    std::uint8_t* o = out.data() + at;
    unsigned carry = static_cast<unsigned>(acc_) << (8 - k);
    for (std::size_t i = 0; i < whole; ++i) {
      o[i] = static_cast<std::uint8_t>(carry | (src[i] >> k));
      carry = (static_cast<unsigned>(src[i]) << (8 - k)) & 0xFF;
    }
    acc_ = carry >> (8 - k);
  }
  emitted_ += whole;
  if (rest > 0) PutBits(src[whole] >> (8 - rest), rest, out);
}

std::uint64_t Bzip2Joiner::Append(const std::uint8_t* stream, const Bzip2Piece& piece,
                                  std::vector<std::uint8_t>& out) {
  if (!started_) Begin(out);
  crc_ = RotateLeft(crc_, piece.blocks) ^ piece.crc;
  const std::uint64_t start = Bits();
  AppendBits(stream, kBzip2HeaderBits, piece.blockBits, out);
  return start;
}

void Bzip2Joiner::Finish(std::uint32_t crc, std::vector<std::uint8_t>& out) {
  PutBits(kEndMagic, 48, out);
  PutBits(crc, 32, out);
  if (accBits_ > 0) PutBits(0, 8 - accBits_, out);
}

void Bzip2Joiner::PieceStream(const std::uint8_t* joined, std::uint64_t from, std::uint64_t bits,
                              std::uint32_t crc, std::vector<std::uint8_t>& out) {
  Bzip2Joiner j;
  out.clear();
  out.reserve(static_cast<std::size_t>(bits / 8 + 16));
  j.Begin(out);
  j.AppendBits(joined, from, bits, out);
  j.Finish(crc, out);
}

}  // namespace kx::zip
