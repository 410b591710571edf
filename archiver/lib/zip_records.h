// The ZIP container records this archiver writes and reads: local headers,
// central directory entries, the end records with their ZIP64 forms, the
// DOS date and time and the extended timestamp (extra field 0x5455), and
// the Unix mode in the external attributes, the Unix owner (0x7875) and
// the Unicode path (0x7075).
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
// The exact host path of an entry whose stored name is a stand-in (see
// entry_names.h); "KN" in the file, a header ID no other program uses.
inline constexpr std::uint16_t kExtraHostName = 0x4E4B;
// Info-ZIP's Unix owner field ("ux"): version 1, then the size and the
// value of the numeric user and of the group, little-endian.
inline constexpr std::uint16_t kExtraUnixOwner = 0x7875;
// Info-ZIP's Unicode path field ("up"): version 1, the CRC-32 of the
// header's stored name, then the name in UTF-8.
inline constexpr std::uint16_t kExtraUnicodePath = 0x7075;
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t kMax16 = 0xFFFFu;
// An entry at least this large gets a ZIP64 local header: its compressed
// size could pass 4 GiB once deflate's small overhead is added.
inline constexpr std::uint64_t kZip64LocalThreshold = 0xF0000000u;

// "Version made by" host systems: MS-DOS (no Unix mode implied) and Unix
// (the external attributes' high 16 bits are the file's st_mode).
inline constexpr std::uint8_t kHostDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;
// The DOS attribute "archive", set on every file this archiver stores.
inline constexpr std::uint32_t kDosArchiveAttribute = 0x20;

// The DOS date (high 16 bits) and time (low 16 bits) of a local time. Odd
// seconds round up, as DOS keeps two-second steps. The field holds 1980 to
// 2107: an earlier time becomes 1 January 1980 00:00:00, a later one
// 31 December 2107 23:59:58.
std::uint32_t DosDateTime(std::time_t t);
// The local time of a DOS date (high 16 bits) and time (low 16 bits), as
// mktime gives it (fields out of range carry over).
std::time_t DosTimeToTime(std::uint32_t dosTime);
// Whether the DOS date and time hold `t` without clamping.
bool DosTimeHolds(std::time_t t);

// The extended timestamp holds an unsigned 32-bit count of seconds since
// 1970, as other ZIP tools read it (up to 7 February 2106): the time it
// keeps for `t`, clamped to that range.
inline constexpr std::time_t kTimestampMax = 0xFFFFFFFF;
std::time_t TimestampTime(std::time_t t);

// The modification time in an extended timestamp extra field's data, if its
// flags say it is there.
std::optional<std::time_t> TimestampMtime(const std::uint8_t* data, std::size_t size);

// The numeric owner and group of a file.
struct UnixOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const UnixOwner&) const = default;
};

// The owner in a Unix owner field's data; none when its version is not 1
// or a number is wider than 32 bits.
std::optional<UnixOwner> ParseUnixOwner(const std::uint8_t* data, std::size_t size);

// One entry as the central directory describes it.
struct EntryRecord {
  std::string name;  // stored bytes (code page 437 unless utf8)
  bool utf8 = false;
  std::uint16_t method = kMethodDeflate;
  std::uint32_t dosTime = 0;
  std::time_t mtime = 0;  // written as the extended timestamp (within its range)
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
  bool zip64Local = false;                          // the local header carries a ZIP64 extra field
  std::uint8_t madeBy = kHostDos;                   // host system of "version made by"
  std::uint32_t attributes = kDosArchiveAttribute;  // external attributes
  std::optional<UnixOwner> owner;                   // written as kExtraUnixOwner in both headers
  // Further extra fields of the central record, whole (ID, size, data).
  std::vector<std::uint8_t> centralExtra;
  // Further extra fields written whole in both headers (the Unicode path).
  std::vector<std::uint8_t> sharedExtra;
};

// The signatures of the records a reader looks for.
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;

// A little-endian number of `bytes` bytes (at most 8) at p.
inline std::uint64_t GetLe(const std::uint8_t* p, unsigned bytes) {
  std::uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;) v = v << 8 | p[i];
  return v;
}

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
