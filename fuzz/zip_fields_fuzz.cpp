// Arbitrary bytes through the decoders of the ZIP extra fields and bzip2
// stream ends that pkunzip reads from an archive. The input is the
// entry's size and compressed size (8 bytes each, little-endian), then
// the field or stream. A piece index is taken only when it describes
// pieces that cover the entry in order and lie inside its data, and it
// is then exactly what the encoder makes of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/bzip2_pieces.h"
#include "lib/zip_records.h"
#include "require.h"

namespace {

std::uint64_t Le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void CheckIndex(const kx::zip::Bzip2Index& index, std::uint64_t entrySize,
                std::uint64_t compressedSize) {
  constexpr unsigned kStreamHeaderBits = 32;  // "BZh" and the block size digit
  constexpr unsigned kEndMarkerBits = 80;     // the end magic and the combined CRC
  KX_REQUIRE(!index.pieces.empty());
  KX_REQUIRE(index.pieces.front().startBit == kStreamHeaderBits);
  unsigned __int128 total = 0;
  for (std::size_t i = 0; i < index.pieces.size(); ++i) {
    const auto& piece = index.pieces[i];
    KX_REQUIRE(piece.length > 0 && piece.length <= kx::zip::kMaxIndexedPiece);
    KX_REQUIRE(index.EndBit(i) > piece.startBit);
    total += piece.length;
  }
  KX_REQUIRE(total == entrySize);
  KX_REQUIRE(static_cast<unsigned __int128>(index.endBit) + kEndMarkerBits <=
             static_cast<unsigned __int128>(compressedSize) * 8);
}

void CheckStreamEnd(const std::uint8_t* data, std::size_t size) {
  kx::zip::Bzip2Piece piece;
  if (!kx::zip::ParseBzip2End(data, size, piece)) return;
  KX_REQUIRE(piece.blockBits + 32 + 80 <= static_cast<std::uint64_t>(size) * 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kx::zip::TimestampMtime(data, size);
  CheckStreamEnd(data, size);
  if (size < 16) return 0;
  const std::uint64_t entrySize = Le64(data);
  const std::uint64_t compressedSize = Le64(data + 8);
  const std::uint8_t* field = data + 16;
  const std::size_t fieldSize = size - 16;

  kx::zip::Bzip2Index index;
  if (!kx::zip::DecodeBzip2Index(field, fieldSize, entrySize, compressedSize, index)) return 0;
  CheckIndex(index, entrySize, compressedSize);
  std::vector<std::uint8_t> again = kx::zip::EncodeBzip2Index(index);
  if (again.empty()) return 0;  // larger than the encoder makes
  constexpr std::size_t kReservedByte = 5;
  KX_REQUIRE(again.size() == fieldSize);
  again[kReservedByte] = field[kReservedByte];
  KX_REQUIRE(std::equal(again.begin(), again.end(), field));
  return 0;
}
