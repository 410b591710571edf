/*
 * Converts between Unix times and packed DOS times, parses timestamp and owner extra fields, and
 * serialises an EntryRecord into ZIP headers, little-endian throughout. LocalHeader goes before an
 * entry's data; LocalSizesOffset and PatchedSizes then give the place and bytes for sizes learned
 * later, so zip64Local must not change in between. AppendCentralEntry describes the finished entry
 * again, and EndRecords closes the directory. Both headers share the helpers for timestamp, owner
 * and shared fields, and their length sums must match what those helpers append.
 */
#include "lib/zip_records.h"

#include <algorithm>

namespace kx::zip {

namespace {

constexpr std::uint32_t kDosEarliest = (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
constexpr std::uint32_t kDosLatest =
    (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);  // 2107-12-31 23:59:58

}  // namespace

// Rounds like DosDateTime before looking at the year, so both agree at the edge: 2107-12-31
// 23:59:59 becomes 2108 and does not fit.
bool DosTimeHolds(std::time_t t) {
  if (t & 1) ++t;
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year >= 80 && tm.tm_year <= 207;
}

std::time_t TimestampTime(std::time_t t) { return std::clamp<std::time_t>(t, 0, kTimestampMax); }

// Rounding comes before the split into fields, so an odd second carries into minutes, hours or
// even the year. The fields are local time, and tm_year counts from 1900, hence 80 for 1980.
// 1980-01-01 00:00:00 packs to 0x00210000.
std::uint32_t DosDateTime(std::time_t t) {
  if (t & 1) ++t;
  std::tm tm{};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) return kDosEarliest;
  if (tm.tm_year > 207) return kDosLatest;
  const std::uint32_t date =
      static_cast<std::uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  const std::uint32_t time =
      static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

// An all-zero date gives month -1 and day 0, which mktime normalises to 30 November 1979.
std::time_t DosTimeToTime(std::uint32_t dosTime) {
  const std::uint32_t date = dosTime >> 16, time = dosTime & 0xFFFF;
  std::tm tm{};
  tm.tm_isdst = -1;  // mktime decides whether summer time applies
  tm.tm_year = static_cast<int>((date >> 9) & 127) + 80;
  tm.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
  tm.tm_mday = static_cast<int>(date & 31);
  tm.tm_hour = static_cast<int>((time >> 11) & 31);
  tm.tm_min = static_cast<int>((time >> 5) & 63);
  tm.tm_sec = static_cast<int>((time << 1) & 62);
  return std::mktime(&tm);
}

std::optional<std::time_t> TimestampMtime(const std::uint8_t* data, std::size_t size) {
  // Bit 0 of the flags byte announces the modification time, which comes first after it; five
  // bytes cover both.
  if (size < 5 || !(data[0] & 1)) return std::nullopt;
  // GetLe does not sign-extend, so times past January 2038 stay positive.
  return static_cast<std::time_t>(GetLe(data + 1, 4));
}

std::optional<UnixOwner> ParseUnixOwner(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || data[0] != 1) return std::nullopt;
  std::size_t at = 1;
  std::uint64_t ids[2] = {0, 0};
  for (std::uint64_t& id : ids) {
    if (at >= size) return std::nullopt;
    const unsigned width = data[at++];
    // `at` never exceeds `size` here, so the subtraction cannot wrap. The limit of 8 is what GetLe
    // can hold.
    if (width > 8 || width > size - at) return std::nullopt;
    id = GetLe(data + at, width);
    // The value is limited, not its width: an 8-byte field holding 1000 is taken, and a zero-width
    // one reads as 0.
    if (id > kMax32) return std::nullopt;
    at += width;
  }
  return UnixOwner{static_cast<std::uint32_t>(ids[0]), static_cast<std::uint32_t>(ids[1])};
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}
void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

namespace {

// Bit 11 marks the stored name as UTF-8.
std::uint16_t Flags(const EntryRecord& e) { return e.utf8 ? 0x0800 : 0; }

// The format version an entry needs: 2.0 for deflate, 4.5 for ZIP64
// records, 4.6 for bzip2.
std::uint16_t VersionNeeded(const EntryRecord& e, bool zip64) {
  // Tested first because 46 also covers the 45 that ZIP64 needs.
  if (e.method == kMethodBzip2) return 46;
  return zip64 ? 45 : 20;
}

// Appends 9 bytes, 4 of ID and length plus 5 of data; both headers count on that 9. Only the low
// 32 bits of mtime are kept, so it should already be within the range TimestampTime gives.
void PutTimestamp(std::vector<std::uint8_t>& out, const EntryRecord& e) {
  Put16(out, kExtraTimestamp);
  Put16(out, 5);
  out.push_back(1);
  Put32(out, static_cast<std::uint32_t>(e.mtime));
}

// ID and length take 4 bytes; the data takes 11: the version, then a width byte and four value
// bytes for each of the two IDs.
constexpr std::uint16_t kOwnerFieldSize = 4 + 11;

void PutOwner(std::vector<std::uint8_t>& out, const EntryRecord& e) {
  if (!e.owner) return;
  Put16(out, kExtraUnixOwner);
  Put16(out, kOwnerFieldSize - 4);
  out.push_back(1);
  out.push_back(4);
  Put32(out, e.owner->uid);
  out.push_back(4);
  Put32(out, e.owner->gid);
}

// The bytes of the extra fields that both headers carry after the
// timestamp.
std::size_t SharedFieldsSize(const EntryRecord& e) {
  return (e.owner ? kOwnerFieldSize : 0) + e.sharedExtra.size();
}

void PutShared(std::vector<std::uint8_t>& out, const EntryRecord& e) {
  PutOwner(out, e);
  out.insert(out.end(), e.sharedExtra.begin(), e.sharedExtra.end());
}

// The comparison is >= because 0xFFFFFFFF itself is the marker for "see the ZIP64 field".
bool NeedsZip64(const EntryRecord& e) {
  return e.zip64Local || e.size >= kMax32 || e.compressedSize >= kMax32 || e.localOffset >= kMax32;
}

constexpr std::size_t kLocalFixed = 30;

}  // namespace

std::vector<std::uint8_t> LocalHeader(const EntryRecord& e) {
  std::vector<std::uint8_t> out;
  // 29 is the 20-byte ZIP64 field plus the 9-byte timestamp.
  out.reserve(kLocalFixed + e.name.size() + 29 + SharedFieldsSize(e));
  Put32(out, 0x04034b50);
  Put16(out, VersionNeeded(e, e.zip64Local));
  Put16(out, Flags(e));
  Put16(out, e.method);
  Put16(out, static_cast<std::uint16_t>(e.dosTime));
  Put16(out, static_cast<std::uint16_t>(e.dosTime >> 16));
  Put32(out, e.crc);
  Put32(out, e.zip64Local ? kMax32 : static_cast<std::uint32_t>(e.compressedSize));
  Put32(out, e.zip64Local ? kMax32 : static_cast<std::uint32_t>(e.size));
  Put16(out, static_cast<std::uint16_t>(e.name.size()));
  Put16(out, static_cast<std::uint16_t>((e.zip64Local ? 20 : 0) + 9 + SharedFieldsSize(e)));
  out.insert(out.end(), e.name.begin(), e.name.end());
  // This field must stay first among the extras, since LocalSizesOffset computes its place from
  // the name's length alone. Its order is size, then compressed size, the reverse of the fixed
  // fields above.
  if (e.zip64Local) {
    Put16(out, kExtraZip64);
    Put16(out, 16);
    Put64(out, e.size);
    Put64(out, e.compressedSize);
  }
  PutTimestamp(out, e);
  PutShared(out, e);
  return out;
}

SizePatch LocalSizesOffset(const EntryRecord& e) {
  // Skips the fixed part, the name and the field's ID and length: an 8-byte name puts the sizes at
  // 42.
  if (e.zip64Local) return {14, kLocalFixed + e.name.size() + 4, true};
  return {14, 18, false};
}

// Returns just the two sizes, 16 or 8 bytes, in the order LocalHeader wrote them.
std::vector<std::uint8_t> PatchedSizes(const EntryRecord& e) {
  std::vector<std::uint8_t> out;
  if (e.zip64Local) {
    Put64(out, e.size);
    Put64(out, e.compressedSize);
  } else {
    Put32(out, static_cast<std::uint32_t>(e.compressedSize));
    Put32(out, static_cast<std::uint32_t>(e.size));
  }
  return out;
}

void AppendCentralEntry(std::vector<std::uint8_t>& out, const EntryRecord& e) {
  const bool z = NeedsZip64(e);
  const bool bigSize = e.size >= kMax32 || e.zip64Local;
  const bool bigComp = e.compressedSize >= kMax32 || e.zip64Local;
  // Built ahead of the header because its length enters the extra-length field. It holds only
  // values whose fixed field carries the marker, in this fixed order: a 5 GiB entry compressed to
  // 1 GiB, without zip64Local and at a low offset, stores just its size, 8 bytes.
  std::vector<std::uint8_t> zip64;
  if (bigSize) Put64(zip64, e.size);
  if (bigComp) Put64(zip64, e.compressedSize);
  if (e.localOffset >= kMax32) Put64(zip64, e.localOffset);
  Put32(out, kCentralSignature);
  // High byte host system, low byte version: Unix with deflate gives 0x0314.
  Put16(out, static_cast<std::uint16_t>(e.madeBy << 8 | VersionNeeded(e, z)));
  Put16(out, VersionNeeded(e, z));
  Put16(out, Flags(e));
  Put16(out, e.method);
  Put16(out, static_cast<std::uint16_t>(e.dosTime));
  Put16(out, static_cast<std::uint16_t>(e.dosTime >> 16));
  Put32(out, e.crc);
  Put32(out, bigComp ? kMax32 : static_cast<std::uint32_t>(e.compressedSize));
  Put32(out, bigSize ? kMax32 : static_cast<std::uint32_t>(e.size));
  Put16(out, static_cast<std::uint16_t>(e.name.size()));
  Put16(out, static_cast<std::uint16_t>((zip64.empty() ? 0 : 4 + zip64.size()) + 9 +
                                        SharedFieldsSize(e) + e.centralExtra.size()));
  Put16(out, 0);  // comment
  Put16(out, 0);  // disk
  Put16(out, 0);  // internal attributes
  Put32(out, e.attributes);
  Put32(out, e.localOffset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(e.localOffset));
  out.insert(out.end(), e.name.begin(), e.name.end());
  if (!zip64.empty()) {
    Put16(out, kExtraZip64);
    Put16(out, static_cast<std::uint16_t>(zip64.size()));
    out.insert(out.end(), zip64.begin(), zip64.end());
  }
  PutTimestamp(out, e);
  PutShared(out, e);
  out.insert(out.end(), e.centralExtra.begin(), e.centralExtra.end());
}

std::vector<std::uint8_t> EndRecords(std::uint64_t count, std::uint64_t cdOffset,
                                     std::uint64_t cdSize) {
  std::vector<std::uint8_t> out;
  const bool z = count >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32;
  if (z) {
    // The ZIP64 end record directly follows the directory; the locator below points back to this
    // offset.
    const std::uint64_t at = cdOffset + cdSize;
    Put32(out, kZip64EndSignature);
    // The record's length without its signature and this length field: 56 - 12.
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, cdSize);
    Put64(out, cdOffset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, at);
    Put32(out, 1);
  }
  // Each field saturates separately: 70000 entries give 0xFFFF here while a small offset and size
  // keep their real values.
  const std::uint16_t n = count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count);
  Put32(out, kEndSignature);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, n);
  Put16(out, n);
  Put32(out, cdSize >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdSize));
  Put32(out, cdOffset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdOffset));
  Put16(out, 0);
  return out;
}

}  // namespace kx::zip
