// The ZIP container records this archiver writes and reads: local headers,
// central directory entries, the end records with their ZIP64 forms, the
// DOS date and time and the extended timestamp (extra field 0x5455).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::zip {

inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraTimestamp = 0x5455;
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t kMax16 = 0xFFFFu;
// An entry at least this large gets a ZIP64 local header: its compressed
// size could pass 4 GiB once deflate's small overhead is added.
inline constexpr std::uint64_t kZip64LocalThreshold = 0xF0000000u;

// The DOS date (high 16 bits) and time (low 16 bits) of a local time. Odd
// seconds round up, as DOS keeps two-second steps; times before 1980 become
// 1 January 1980.
std::uint32_t DosDateTime(std::time_t t);

// The modification time in an extended timestamp extra field's data, if its
// flags say it is there.
std::optional<std::time_t> TimestampMtime(const std::uint8_t* data, std::size_t size);

// One entry as the central directory describes it.
struct EntryRecord {
  std::string name;  // stored bytes (code page 437 unless utf8)
  bool utf8 = false;
  std::uint16_t method = kMethodDeflate;
  std::uint32_t dosTime = 0;
  std::time_t mtime = 0;  // written as the extended timestamp
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
  bool zip64Local = false;  // the local header carries a ZIP64 extra field
  // Further extra fields of the central record, whole (ID, size, data).
  std::vector<std::uint8_t> centralExtra;
};

// Little-endian appending.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v);
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v);
void Put64(std::vector<std::uint8_t>& out, std::uint64_t v);

// The local header of an entry. With zip64Local the sizes live in a ZIP64
// extra field. Returns the bytes; LocalSizesOffset says where the CRC and
// the sizes are, for patching them once the data is written.
std::vector<std::uint8_t> LocalHeader(const EntryRecord& e);
struct SizePatch {
  std::uint64_t crcOffset;    // relative to the header's start: CRC (4 bytes)
  std::uint64_t sizesOffset;  // the two sizes (4+4 or, for ZIP64, 8+8 bytes)
  bool wide;
};
SizePatch LocalSizesOffset(const EntryRecord& e);
// The CRC and size fields as they are patched in.
std::vector<std::uint8_t> PatchedSizes(const EntryRecord& e);

void AppendCentralEntry(std::vector<std::uint8_t>& out, const EntryRecord& e);
// The end records after a central directory of `count` entries.
std::vector<std::uint8_t> EndRecords(std::uint64_t count, std::uint64_t cdOffset,
                                     std::uint64_t cdSize);

}  // namespace kx::zip
