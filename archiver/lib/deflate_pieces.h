// Deflate in independent pieces that join into one stream.
//
// libdeflate compresses a buffer into a complete raw deflate stream whose
// last block carries the final-block bit, and it has no way to continue a
// stream. A piece that is to be followed by another is therefore turned into
// a joinable one: the final bit of its last block is cleared and an empty
// stored block (the "sync flush" marker) pads it to a byte boundary, so the
// next piece's first block follows directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace kx::zip {

// One libdeflate compressor per thread (its state is not shareable).
class PieceCompressor {
 public:
  explicit PieceCompressor(int level);
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  // Compresses `size` bytes into `out` (replaced). A piece that is not the
  // last of its entry is made joinable. Returns false only on an internal
  // failure (a stream that does not parse back).
  bool Compress(const std::uint8_t* data, std::size_t size, bool last,
                std::vector<std::uint8_t>& out);

 private:
  libdeflate_compressor* c_;
};

// Makes a complete raw deflate stream joinable (see above); false when the
// bytes are not one well-formed stream.
bool MakeJoinable(std::vector<std::uint8_t>& stream);

}  // namespace kx::zip
