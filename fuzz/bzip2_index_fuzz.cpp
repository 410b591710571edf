// The piece index: the field in an entry's central record that piece
// extraction trusts to cut the entry's data into separately decoded pieces.
// The first byte chooses one of two inputs.
//
// Even: a hostile index over hostile data. Then come the entry's size and
// its declared compressed size (8 bytes each, little-endian), the field's
// length (2 bytes), the field, and the data. For a bzip2 entry an index is
// taken only when its pieces cover the entry in order and lie, with the end
// marker, inside the declared data; it then encodes back to the same bytes,
// and every piece is cut out of the data and decoded as extraction does it.
// The data's own stream end, if any, is found inside it. For a deflate
// entry the same field is taken only when its pieces cover the entry in
// order, each from a byte boundary, the first at the data's start and the
// last to its end; it then encodes back to the same bytes.
//
// Odd: a round trip. The second byte gives the piece count (1 to 4) and
// the rest is the entry's content, compressed in pieces and joined as the
// writer does it. The index of the joined stream is taken back exactly,
// each piece cut out of the stream decodes to its own bytes, and the
// joined stream (whose end is found where the index says) decodes to the
// whole content, its combined CRC included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/bzip2_pieces.h"
#include "lib/zip_records.h"
#include "require.h"

namespace {

constexpr unsigned kStreamHeaderBits = 32;  // "BZh" and the block size digit
constexpr unsigned kEndMarkerBits = 80;     // the end magic and the combined CRC
// Pieces of hostile indexes are decoded up to this much content in all,
// so that one input stays quick.
constexpr std::uint64_t kMostDecoded = 1u << 20;

std::uint64_t Le(const std::uint8_t* p, unsigned bytes) {
  std::uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// One decoder and its memory for the whole run, as a worker keeps one.
kx::zip::Bzip2Decompressor& Decoder() {
  static kx::zip::Bzip2Decompressor decoder;
  return decoder;
}

void CheckIndex(const kx::zip::PieceIndex& index, std::uint64_t entrySize,
                std::uint64_t compressedSize) {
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

// A deflate index taken for an entry.
void CheckDeflateIndex(const kx::zip::PieceIndex& index, std::uint64_t entrySize,
                       std::uint64_t compressedSize) {
  KX_REQUIRE(!index.pieces.empty() && index.pieces.front().startBit == 0);
  unsigned __int128 total = 0;
  for (std::size_t i = 0; i < index.pieces.size(); ++i) {
    const auto& piece = index.pieces[i];
    KX_REQUIRE(piece.startBit % 8 == 0);
    KX_REQUIRE(piece.length > 0 && piece.length <= kx::zip::kMaxIndexedPiece);
    KX_REQUIRE(index.EndBit(i) > piece.startBit);
    total += piece.length;
  }
  KX_REQUIRE(total == entrySize);
  KX_REQUIRE(static_cast<unsigned __int128>(index.endBit) ==
             static_cast<unsigned __int128>(compressedSize) * 8);
}

// The index encodes back to the field it came from (its reserved byte
// aside), unless it is larger than the encoder makes.
void CheckEncodesBack(const kx::zip::PieceIndex& index, const std::uint8_t* field,
                      std::size_t fieldSize) {
  std::vector<std::uint8_t> again = kx::zip::EncodePieceIndex(index);
  if (again.empty()) return;
  constexpr std::size_t kReservedByte = 5;
  KX_REQUIRE(again.size() == fieldSize);
  again[kReservedByte] = field[kReservedByte];
  KX_REQUIRE(std::equal(again.begin(), again.end(), field));
}

// Cuts piece `i` out of the entry's data as extraction reads it (whole
// bytes from the one holding its first bit), into a buffer of exactly that
// size, and decodes it into `out`; false when it does not decode.
bool DecodePiece(const kx::zip::PieceIndex& index, std::size_t i, const std::uint8_t* data,
                 std::vector<std::uint8_t>& out) {
  const auto& span = index.pieces[i];
  const std::uint64_t end = index.EndBit(i);
  const std::uint64_t first = span.startBit / 8, last = (end + 7) / 8;
  const std::vector<std::uint8_t> raw(data + first, data + last);
  std::vector<std::uint8_t> stream;
  kx::zip::Bzip2Joiner::PieceStream(raw.data(), span.startBit % 8, end - span.startBit, span.crc,
                                    stream);
  out.assign(span.length, 0);
  return Decoder().DecodeAll(stream.data(), stream.size(), out.data(), out.size());
}

// A stream's end is found only after its header, with the marker and CRC
// inside the stream.
void CheckStreamEnd(const std::uint8_t* data, std::size_t size) {
  kx::zip::Bzip2Piece piece;
  if (!kx::zip::ParseBzip2End(data, size, piece)) return;
  KX_REQUIRE(piece.blockBits + kStreamHeaderBits + kEndMarkerBits <=
             static_cast<std::uint64_t>(size) * 8);
}

void HostileIndex(const std::uint8_t* data, std::size_t size) {
  if (size < 18) return;
  const std::uint64_t entrySize = Le(data, 8);
  const std::uint64_t compressedSize = Le(data + 8, 8);
  const std::size_t fieldSize = std::min<std::size_t>(Le(data + 16, 2), size - 18);
  const std::uint8_t* field = data + 18;
  const std::uint8_t* entryData = field + fieldSize;
  const std::size_t dataSize = size - 18 - fieldSize;

  kx::zip::PieceIndex index;
  if (kx::zip::DecodePieceIndex(field, fieldSize, kx::zip::kMethodDeflate, entrySize,
                                compressedSize, index)) {
    CheckDeflateIndex(index, entrySize, compressedSize);
    CheckEncodesBack(index, field, fieldSize);
  }
  CheckStreamEnd(entryData, dataSize);
  if (!kx::zip::DecodePieceIndex(field, fieldSize, kx::zip::kMethodBzip2, entrySize, compressedSize,
                                 index))
    return;
  CheckIndex(index, entrySize, compressedSize);
  CheckEncodesBack(index, field, fieldSize);
  // Extraction cuts the pieces out of the data the archive holds: here the
  // input's tail, when the declared size is no more than it.
  if (compressedSize > dataSize || entrySize > kMostDecoded) return;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < index.pieces.size(); ++i) {
    if (!DecodePiece(index, i, entryData, out)) return;
  }
}

void RoundTrip(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::vector<std::uint8_t> content(data + 2, data + size);
  const std::size_t count = std::min<std::size_t>(data[1] % 4 + 1, content.size());
  if (count == 0) return;

  static kx::zip::Bzip2Compressor compressor;
  kx::zip::Bzip2Joiner joiner;
  kx::zip::PieceIndex index;
  std::vector<std::uint8_t> joined, stream;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = content.size() * i / count, to = content.size() * (i + 1) / count;
    kx::zip::Bzip2Piece piece;
    KX_REQUIRE(compressor.Compress(content.data() + from, to - from, stream, piece));
    const std::uint64_t start = joiner.Append(stream.data(), piece, joined);
    index.pieces.push_back({start, static_cast<std::uint32_t>(to - from), piece.crc});
    starts.push_back(from);
  }
  index.endBit = joiner.Bits();
  joiner.Finish(joined);
  kx::zip::Bzip2Piece whole;
  KX_REQUIRE(kx::zip::ParseBzip2End(joined.data(), joined.size(), whole));
  KX_REQUIRE(whole.blockBits + kStreamHeaderBits == index.endBit);

  const std::vector<std::uint8_t> field = kx::zip::EncodePieceIndex(index);
  KX_REQUIRE(!field.empty());
  kx::zip::PieceIndex back;
  KX_REQUIRE(kx::zip::DecodePieceIndex(field.data(), field.size(), kx::zip::kMethodBzip2,
                                       content.size(), joined.size(), back));
  KX_REQUIRE(back.endBit == index.endBit && back.pieces.size() == index.pieces.size());
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto &a = index.pieces[i], &b = back.pieces[i];
    KX_REQUIRE(a.startBit == b.startBit && a.length == b.length && a.crc == b.crc);
    KX_REQUIRE(DecodePiece(back, i, joined.data(), out));
    KX_REQUIRE(std::equal(out.begin(), out.end(), content.begin() + starts[i]));
  }
  out.assign(content.size(), 0);
  KX_REQUIRE(Decoder().DecodeAll(joined.data(), joined.size(), out.data(), out.size()));
  KX_REQUIRE(out == content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    RoundTrip(data, size);
  } else {
    HostileIndex(data + 1, size - 1);
  }
  return 0;
}
