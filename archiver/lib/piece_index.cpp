#include "lib/piece_index.h"

#include "lib/bzip2_pieces.h"
#include "lib/zip_records.h"

namespace kx::zip {
namespace {

constexpr std::size_t kFieldHead = 2 + 2;      // ID, size
constexpr std::size_t kIndexHead = 2 + 4;      // version, reserved, piece count
constexpr std::size_t kIndexSpan = 8 + 4 + 4;  // start bit, length, CRC

// The most bits a piece of `length` bytes can take: bzip2 needs at most 1%
// and 600 bytes more than its input, deflate (stored blocks and the marker
// that ends a piece) far less.
std::uint64_t MostBits(std::uint32_t length) {
  return 8 * (std::uint64_t{length} + length / 100 + 600);
}

// Where the method's pieces begin and end.
bool FitsMethod(const PieceIndex& index, std::uint16_t method, std::uint64_t compressedSize) {
  const std::uint64_t bits = compressedSize * 8;
  if (method == kMethodBzip2)
    return index.pieces.front().startBit == kBzip2HeaderBits && index.endBit <= bits &&
           bits - index.endBit >= kBzip2EndBits;
  if (method != kMethodDeflate || index.pieces.front().startBit != 0 || index.endBit != bits)
    return false;
  for (const auto& s : index.pieces) {
    if (s.startBit % 8 != 0) return false;
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> EncodePieceIndex(const PieceIndex& index) {
  // Room is left for the ZIP64 and timestamp fields of the same record.
  const std::size_t data = kIndexHead + index.pieces.size() * kIndexSpan + 8;
  if (index.pieces.empty() || data > 0xFFFF - 64) return {};
  std::vector<std::uint8_t> out;
  out.reserve(kFieldHead + data);
  Put16(out, kExtraPieceIndex);
  Put16(out, static_cast<std::uint16_t>(data));
  Put16(out, 1);  // version 1, then a reserved byte
  Put32(out, static_cast<std::uint32_t>(index.pieces.size()));
  for (const auto& s : index.pieces) {
    Put64(out, s.startBit);
    Put32(out, s.length);
    Put32(out, s.crc);
  }
  Put64(out, index.endBit);
  return out;
}

bool DecodePieceIndex(const std::uint8_t* field, std::size_t size, std::uint16_t method,
                      std::uint64_t entrySize, std::uint64_t compressedSize, PieceIndex& index) {
  if (size < kFieldHead + kIndexHead + 8 || GetLe(field, 2) != kExtraPieceIndex ||
      GetLe(field + 2, 2) != size - kFieldHead) {
    return false;
  }
  const std::uint8_t* data = field + kFieldHead;
  const std::uint64_t count = GetLe(data + 2, 4);
  if (data[0] != 1 || count == 0 || size - kFieldHead != kIndexHead + count * kIndexSpan + 8)
    return false;
  // A size past 2^61 bytes would wrap the bit counts below.
  if (compressedSize > (std::uint64_t{1} << 60)) return false;
  index.pieces.clear();
  index.endBit = GetLe(data + kIndexHead + count * kIndexSpan, 8);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data + kIndexHead + i * kIndexSpan;
    index.pieces.push_back({GetLe(p, 8), static_cast<std::uint32_t>(GetLe(p + 8, 4)),
                            static_cast<std::uint32_t>(GetLe(p + 12, 4))});
    total += index.pieces.back().length;
  }
  if (total != entrySize || !FitsMethod(index, method, compressedSize)) return false;
  // Each piece ends where the next begins, so this also keeps them in order.
  for (std::size_t i = 0; i < index.pieces.size(); ++i) {
    const auto& s = index.pieces[i];
    const std::uint64_t end = index.EndBit(i);
    if (s.length == 0 || s.length > kMaxIndexedPiece || end <= s.startBit ||
        end - s.startBit > MostBits(s.length)) {
      return false;
    }
  }
  return true;
}

}  // namespace kx::zip
