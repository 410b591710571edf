// Where the pieces of an entry that pkzip compressed in pieces lie in its
// data, so that a reader can decode them in parallel.
//
// The index is kept in an extra field of the entry's central record (ID
// "KX"), which other programs skip. The same layout serves both methods
// that are written in pieces:
//   - bzip2 (method 12): the joined stream's pieces begin at any bit; the
//     first after the stream header, and the end marker follows the last.
//     A piece's CRC is bzip2's combined CRC of its blocks.
//   - deflate (method 8): every piece begins on a byte boundary with a
//     fresh history (the first at byte 0) and the last ends with the
//     entry's data. A piece's CRC is the ZIP CRC-32 of its bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace kx::zip {

inline constexpr std::uint16_t kExtraPieceIndex = 0x584B;

struct PieceIndex {
  struct Span {
    std::uint64_t startBit;  // from the start of the entry's data
    std::uint32_t length;    // uncompressed bytes
    std::uint32_t crc;       // see above
  };
  std::vector<Span> pieces;
  std::uint64_t endBit = 0;  // where the last piece's bits end
  // Where piece `i`'s bits end: the next piece's start, or endBit.
  std::uint64_t EndBit(std::size_t i) const {
    return i + 1 < pieces.size() ? pieces[i + 1].startBit : endBit;
  }
};

// The whole extra field (ID, size, data); empty when it would not fit.
std::vector<std::uint8_t> EncodePieceIndex(const PieceIndex& index);

// The longest piece an index may describe, the largest pkzip writes
// (WriteOptions::pieceSize). A reader holds a piece's compressed and
// decoded bytes in each of the 16 decoders it lends its workers (about
// 16 MiB each for bzip2, with libbz2's memory), which this bounds whatever
// an archive claims.
inline constexpr std::uint32_t kMaxIndexedPiece = 4u << 20;

// The index from a whole extra field as EncodePieceIndex makes it, if it
// is one, is well formed and fits an entry of method `method` (bzip2 or
// deflate), `entrySize` bytes and `compressedSize` compressed bytes:
// pieces in order, where the method's pieces begin and end (see above),
// each at most kMaxIndexedPiece long and compressed into no more bits
// than the method can need for it.
bool DecodePieceIndex(const std::uint8_t* field, std::size_t size, std::uint16_t method,
                      std::uint64_t entrySize, std::uint64_t compressedSize, PieceIndex& index);

}  // namespace kx::zip
