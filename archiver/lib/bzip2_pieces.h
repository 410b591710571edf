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

#include <cstdint>
#include <vector>

namespace kx::zip {

// What joining a piece's stream to others needs.
struct Bzip2Piece {
  std::uint64_t blockBits = 0;  // the bits of its blocks, after the header
  std::uint32_t blocks = 0;     // how many blocks it has
  std::uint32_t crc = 0;        // its combined CRC
};

// The largest block size (900,000 bytes after the first run-length step).
inline constexpr int kBzip2BlockSize100k = 9;

// One libbz2 compressor per thread. Its working memory (about 7.6 MB) is
// allocated once and used again for every piece.
class Bzip2Compressor {
 public:
  Bzip2Compressor() = default;
  ~Bzip2Compressor();
  Bzip2Compressor(const Bzip2Compressor&) = delete;
  Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;

  // Compresses `size` bytes (at most 4 GiB) into one complete stream in
  // `out` (replaced) and describes it in `piece`. Returns false only on an
  // internal failure.
  bool Compress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                Bzip2Piece& piece);

  // The memory one compressor holds, for sizing the pool of workers.
  static constexpr std::uint64_t kMemory = 7800u << 10;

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

// The number of blocks libbz2 cuts `size` bytes into at `blockSize100k`.
std::uint32_t Bzip2BlockCount(const std::uint8_t* data, std::size_t size, int blockSize100k);

// Finds the end marker of a complete stream; false when the bytes do not
// end like one.
bool ParseBzip2End(const std::uint8_t* stream, std::size_t size, Bzip2Piece& piece);

// Joins piece streams, in order, into one stream, emitting whole bytes as
// they are ready.
class Bzip2Joiner {
 public:
  // Appends the piece's blocks (and, for the first piece, its header).
  void Append(const std::uint8_t* stream, const Bzip2Piece& piece, std::vector<std::uint8_t>& out);
  // Writes the end marker and the final padding.
  void Finish(std::vector<std::uint8_t>& out);

 private:
  void PutBits(std::uint64_t value, unsigned n, std::vector<std::uint8_t>& out);
  std::uint64_t acc_ = 0;  // pending bits, most significant first
  unsigned accBits_ = 0;   // fewer than 8 between calls
  std::uint32_t crc_ = 0;
  bool started_ = false;
};

}  // namespace kx::zip
