// bzip2 (ZIP method 12) in independent pieces that join into one stream.
//
// libbz2 compresses into complete streams: a four-byte header ("BZh" and
// the block size digit), blocks that are not byte-aligned, then an end
// marker with the stream's combined CRC, padded to a byte. Pieces of one
// entry are compressed as separate streams on separate threads; joining
// keeps the first header, shifts every piece's block bits into place,
// and writes one end marker whose CRC combines the pieces' CRCs. The
// combined CRC of a stream rotates one bit per block, so joining needs each
// piece's block count, which BlockCount gives by following libbz2's rules
// for cutting its input into blocks. No library joins bzip2 streams, hence
// the bit work here.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <vector>

#include "lib/piece_index.h"  // where the joined pieces lie

namespace kx::zip {

// What joining a piece's stream to others needs.
struct Bzip2Piece {
  std::uint64_t blockBits = 0;  // the bits of its blocks, after the header
  std::uint32_t blocks = 0;     // how many blocks it has
  std::uint32_t crc = 0;        // its combined CRC
};

// A stream's header ("BZh" and the block size digit) and its end (the
// 48-bit marker and the combined CRC), in bits.
inline constexpr unsigned kBzip2HeaderBits = 32;
inline constexpr unsigned kBzip2EndBits = 48 + 32;

// The largest block size (900,000 bytes after the first run-length step).
inline constexpr int kBzip2BlockSize100k = 9;

// Working memory for libbz2 that outlives one stream: libbz2 asks for the
// same few sizes on every stream, and handing back the previous stream's
// buffers spares the allocation and its page faults (and, with many
// threads, the kernel's lock on the address space that each fresh mapping
// takes).
class Bzip2Memory {
 public:
  Bzip2Memory() = default;
  ~Bzip2Memory();
  Bzip2Memory(const Bzip2Memory&) = delete;
  Bzip2Memory& operator=(const Bzip2Memory&) = delete;
  // Sets a stream's allocator to this memory.
  void Attach(bz_stream& s);

 private:
  struct Block {
    void* p;
    int size;
    bool used;
  };
  static void* Alloc(void* self, int items, int size);
  static void Free(void* self, void* p);
  std::vector<Block> blocks_;
};

// One libbz2 compressor per thread, with its memory (about 7.6 MB).
class Bzip2Compressor {
 public:
  // Compresses `size` bytes (at most 4 GiB) into one complete stream in
  // `out` (replaced) and describes it in `piece`. Returns false only on an
  // internal failure.
  bool Compress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                Bzip2Piece& piece);

  // The memory one compressor holds, for sizing the pool of workers.
  static constexpr std::uint64_t kMemory = 7800u << 10;

 private:
  Bzip2Memory memory_;
};

// One libbz2 decompressor per thread, with its memory (about 3.7 MB).
class Bzip2Decompressor {
 public:
  ~Bzip2Decompressor() { End(); }
  // Starts a stream.
  bool Begin();
  // Decodes from `in` (advanced) into `out` (up to `outSize` bytes; the
  // bytes produced are returned in `produced`). Returns BZ_OK while more
  // is to come, BZ_STREAM_END at the end, or a libbz2 error.
  int Step(const std::uint8_t*& in, std::size_t& inLeft, std::uint8_t* out, std::size_t outSize,
           std::size_t& produced);
  // Decodes one whole stream that must give exactly `size` bytes.
  bool DecodeAll(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t size);

 private:
  void End();
  Bzip2Memory memory_;
  bz_stream s_{};
  bool open_ = false;
};

// The number of blocks libbz2 cuts `size` bytes into at `blockSize100k`.
std::uint32_t Bzip2BlockCount(const std::uint8_t* data, std::size_t size, int blockSize100k);

// Finds the end marker of a complete stream; false when the bytes do not
// end like one.
bool ParseBzip2End(const std::uint8_t* stream, std::size_t size, Bzip2Piece& piece);

// Joins piece streams, in order, into one stream, emitting whole bytes as
// they are ready.
class Bzip2Joiner {
 public:
  // Appends the piece's blocks (and, for the first piece, the header).
  // Returns the bit, from the start of the joined stream, where the
  // piece's first block begins.
  std::uint64_t Append(const std::uint8_t* stream, const Bzip2Piece& piece,
                       std::vector<std::uint8_t>& out);
  // Writes the end marker and the final padding.
  void Finish(std::vector<std::uint8_t>& out) { Finish(crc_, out); }
  // The bits written so far.
  std::uint64_t Bits() const { return emitted_ * 8 + accBits_; }

  // The stream of one piece cut out of a joined stream: the header, the
  // `bits` bits from bit `from` of `joined`, and an end marker carrying
  // the piece's own combined CRC.
  static void PieceStream(const std::uint8_t* joined, std::uint64_t from, std::uint64_t bits,
                          std::uint32_t crc, std::vector<std::uint8_t>& out);

 private:
  void Begin(std::vector<std::uint8_t>& out);
  void AppendBits(const std::uint8_t* src, std::uint64_t from, std::uint64_t n,
                  std::vector<std::uint8_t>& out);
  void Finish(std::uint32_t crc, std::vector<std::uint8_t>& out);
  void PutBits(std::uint64_t value, unsigned n, std::vector<std::uint8_t>& out);
  std::uint64_t acc_ = 0;  // pending bits, most significant first
  unsigned accBits_ = 0;   // fewer than 8 between calls
  std::uint64_t emitted_ = 0;
  std::uint32_t crc_ = 0;
  bool started_ = false;
};

}  // namespace kx::zip
