#include "lib/central_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "lib/bzip2_pieces.h"
#include "lib/entry_names.h"
#include "lib/zip_records.h"

namespace kx::zip {
namespace {

constexpr std::size_t kEndFixed = 22;

}  // namespace

std::uint64_t Le(const char* p, unsigned bytes) {
  return GetLe(reinterpret_cast<const std::uint8_t*>(p), bytes);
}

const char* Window::At(std::uint64_t at, std::size_t n, std::size_t ahead) {
  if (at > size_ || n > size_ - at || n > kSize) return nullptr;
  if (at < start_ || at + n > start_ + filled_) {
    buf_.resize(kSize);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::clamp(ahead, n, kSize), size_ - at));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(at + got));
      if (r <= 0) return nullptr;
      got += static_cast<std::size_t>(r);
    }
    start_ = at;
    filled_ = got;
  }
  return buf_.data() + (at - start_);
}

bool FindDirectory(Window& w, std::uint64_t size, Directory& d) {
  if (size < kEndFixed) return false;
  const std::uint64_t tail = std::min<std::uint64_t>(size, kEndFixed + 0xFFFF);
  const char* p = w.At(size - tail, static_cast<std::size_t>(tail));
  if (p == nullptr) return false;
  for (std::uint64_t k = tail - kEndFixed + 1; k-- > 0;) {
    const char* e = p + k;
    if (Le(e, 4) != kEndSignature || k + kEndFixed + Le(e + 20, 2) != tail) continue;
    d.entries = Le(e + 10, 2);
    d.size = Le(e + 12, 4);
    d.offset = Le(e + 16, 4);
    d.endAt = size - tail + k;
    d.onePart = Le(e + 4, 2) == 0 && Le(e + 6, 2) == 0 && Le(e + 8, 2) == d.entries;
    if (d.entries != 0xFFFF && d.offset != 0xFFFFFFFF && d.size != 0xFFFFFFFF) return true;
    const std::uint64_t endAt = d.endAt;
    if (endAt < 20) return false;
    const char* loc = w.At(endAt - 20, 20);
    if (loc == nullptr || Le(loc, 4) != kZip64LocatorSignature) return false;
    const char* z = w.At(Le(loc + 8, 8), 56);
    if (z == nullptr || Le(z, 4) != kZip64EndSignature) return false;
    d.entries = Le(z + 32, 8);
    d.size = Le(z + 40, 8);
    d.offset = Le(z + 48, 8);
    d.endAt = std::min(d.endAt, Le(loc + 8, 8));
    d.onePart = d.onePart && Le(z + 16, 4) == 0 && Le(z + 20, 4) == 0 && Le(z + 24, 8) == d.entries;
    return true;
  }
  return false;
}

bool FindField(const char* extra, std::size_t length, std::uint16_t id, const char*& data,
               std::size_t& size) {
  for (std::size_t at = 0; at + 4 <= length;) {
    const auto n = static_cast<std::size_t>(Le(extra + at + 2, 2));
    if (n > length - at - 4) return false;
    if (Le(extra + at, 2) == id) {
      data = extra + at + 4;
      size = n;
      return true;
    }
    at += 4 + n;
  }
  return false;
}

bool FieldsParse(const char* extra, std::size_t length) {
  std::size_t at = 0;
  while (at + 4 <= length) {
    const auto n = static_cast<std::size_t>(Le(extra + at + 2, 2));
    if (n > length - at - 4) return false;
    at += 4 + n;
  }
  return std::all_of(extra + at, extra + length, [](char c) { return c == 0; });
}

namespace {

// Whether a text marked UTF-8 reads as UTF-8 the way libzip has always
// checked it here (pkzip's own archives were read by it), so that an
// archive is taken or refused as before: printable ASCII, tab, line feed
// and carriage return (and, in a name, NUL), or sequences of a lead byte
// and its continuation bytes. The name checks see the rest.
bool MarkedUtf8(std::string_view s, bool nulTaken) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t' || (nulTaken && c == 0))
      continue;
    const std::size_t more = (c & 0xE0) == 0xC0   ? 1
                             : (c & 0xF0) == 0xE0 ? 2
                             : (c & 0xF8) == 0xF0 ? 3
                                                  : 0;
    if (more == 0 || more > s.size() - i - 1) return false;
    for (std::size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += more;
  }
  return true;
}

// One central record's parts.
struct Record {
  const char* fixed;
  std::string_view name, extra, comment;
  const char* Field(std::uint16_t id, std::size_t& size) const {
    const char* data = nullptr;
    return FindField(extra.data(), extra.size(), id, data, size) ? data : nullptr;
  }
  // Keeps the first field `id` whole in `out`; returns its data.
  const char* Keep(std::uint16_t id, std::size_t& size, std::vector<std::uint8_t>& out) const {
    const char* data = Field(id, size);
    if (data == nullptr) return nullptr;
    Put16(out, id);
    Put16(out, static_cast<std::uint16_t>(size));
    out.insert(out.end(), data, data + size);
    return data;
  }
};

// The sizes and the local header offset that are full in the fixed part,
// from the ZIP64 field (the uncompressed size, the compressed size, the
// offset, then the disk, each only when full); false when it lacks one.
bool TakeZip64(const Record& r, EntryRecord& e, std::uint64_t& localOffset) {
  const bool size = e.size == kMax32, packed = e.compressedSize == kMax32;
  const bool offset = localOffset == kMax32, disk = Le(r.fixed + 34, 2) == kMax16;
  if (!size && !packed && !offset && !disk) return true;
  std::size_t length = 0;
  const char* z = r.Field(kExtraZip64, length);
  const std::size_t needed = 8u * (size + packed + offset) + 4u * disk;
  if (z == nullptr || length < needed) return false;
  for (auto [full, field] : {std::pair{size, &e.size}, std::pair{packed, &e.compressedSize},
                             std::pair{offset, &localOffset}}) {
    if (!full) continue;
    *field = Le(z, 8);
    z += 8;
  }
  return true;
}

// The central record's extra fields as the catalogue keeps them.
void TakeFields(const Record& r, CatalogEntry& e) {
  std::size_t length = 0;
  if (const char* t = r.Field(kExtraTimestamp, length)) {
    if (auto mtime = TimestampMtime(reinterpret_cast<const std::uint8_t*>(t), length)) {
      e.record.mtime = *mtime;
      e.hasTimestamp = true;
    }
  }
  if (const char* o = r.Field(kExtraUnixOwner, length))
    e.record.owner = ParseUnixOwner(reinterpret_cast<const std::uint8_t*>(o), length);
  // The piece index of an entry written in pieces describes its data, and the exact
  // host name its name; both are kept with a kept entry.
  (void)r.Keep(kExtraPieceIndex, length, e.record.centralExtra);
  if (const char* h = r.Keep(kExtraHostName, length, e.record.centralExtra))
    e.hostName.emplace(h, length);
  // A Unicode path field is kept whole, in both headers of a kept entry;
  // its name is taken when its CRC is that of the stored name.
  if (const char* u = r.Keep(kExtraUnicodePath, length, e.record.sharedExtra))
    e.unicodeName = UnicodePathOf(reinterpret_cast<const std::uint8_t*>(u), length, e.record.name);
  // An AES-encrypted entry gives its method in its own field.
  constexpr std::uint16_t kMethodAes = 99, kExtraAes = 0x9901;
  if (e.record.method == kMethodAes) {
    if (const char* a = r.Field(kExtraAes, length); a != nullptr && length >= 7)
      e.record.method = static_cast<std::uint16_t>(Le(a + 5, 2));
  }
}

// One central record as a catalogue entry, and where its local header
// lies; the failure says what is wrong with it.
Result<> ReadRecord(const Record& r, CatalogEntry& e, std::uint64_t& localOffset) {
  const char* f = r.fixed;
  const auto flags = static_cast<std::uint16_t>(Le(f + 8, 2));
  if (!FieldsParse(r.extra.data(), r.extra.size()))
    return Failure{"damaged: extra fields that do not parse"};
  if ((flags & 0x0800) && (!MarkedUtf8(r.name, true) || !MarkedUtf8(r.comment, false)))
    return Failure{"damaged: a name marked UTF-8 that is not"};
  e.record.name.assign(r.name);
  e.record.method = static_cast<std::uint16_t>(Le(f + 10, 2));
  e.record.crc = static_cast<std::uint32_t>(Le(f + 16, 4));
  e.record.compressedSize = Le(f + 20, 4);
  e.record.size = Le(f + 24, 4);
  localOffset = Le(f + 42, 4);
  if (!TakeZip64(r, e.record, localOffset)) return Failure{"damaged: ZIP64 fields missing"};
  const bool ascii = std::all_of(r.name.begin(), r.name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::size_t length = 0;
  e.record.utf8 = (flags & 0x0800) && (!ascii || r.Field(kExtraUnicodePath, length) != nullptr);
  e.encrypted = flags & 1;
  e.directory = !r.name.empty() && r.name.back() == '/';
  e.record.mtime = DosTimeToTime(static_cast<std::uint32_t>(Le(f + 14, 2) << 16 | Le(f + 12, 2)));
  e.record.dosTime = DosDateTime(e.record.mtime);
  e.record.madeBy = static_cast<std::uint8_t>(f[5]);
  e.record.attributes = static_cast<std::uint32_t>(Le(f + 38, 4));
  const unsigned type = (e.record.attributes >> 16) & S_IFMT;
  e.link = e.record.madeBy == kHostUnix && type != 0 && type != S_IFREG && type != S_IFDIR;
  TakeFields(r, e);
  return {};
}

}  // namespace

Result<> WalkDirectory(Window& w, const Directory& d, Catalogue& catalog,
                       std::vector<LocalStart>& starts) {
  if (!d.onePart) return Failure{"an archive in several parts is not supported"};
  if (d.offset > d.endAt || d.size > d.endAt - d.offset || d.entries > d.size / kCentralFixed ||
      d.entries > UINT32_MAX)
    return Failure{"damaged: the central directory does not fit before its end record"};
  catalog.Reserve(static_cast<std::size_t>(d.entries),
                  static_cast<std::size_t>(d.size - d.entries * kCentralFixed));
  starts.reserve(static_cast<std::size_t>(d.entries));
  const std::uint64_t end = d.offset + d.size;
  std::uint64_t at = d.offset;
  for (std::uint64_t i = 0; i < d.entries; ++i) {
    const std::string where = "central record " + std::to_string(i + 1);
    const char* f = end - at >= kCentralFixed ? w.At(at, kCentralFixed) : nullptr;
    if (f == nullptr || Le(f, 4) != kCentralSignature)
      return Failure{"damaged: no " + where + " where the directory says"};
    const std::size_t n = Le(f + 28, 2), m = Le(f + 30, 2), k = Le(f + 32, 2);
    const std::size_t length = kCentralFixed + n + m + k;
    const char* p = length <= end - at ? w.At(at, length) : nullptr;
    if (p == nullptr) return Failure{"damaged: " + where + " runs past the central directory"};
    const Record r{
        p, {p + kCentralFixed, n}, {p + kCentralFixed + n, m}, {p + kCentralFixed + n + m, k}};
    CatalogEntry e;
    e.index = i;
    std::uint64_t localOffset = 0;
    if (auto read = ReadRecord(r, e, localOffset); !read)
      return Failure{read.failure().reason + " in " + where};
    if (!catalog.Add(e)) return Failure{"too many entries or names to hold"};
    starts.push_back({localOffset, static_cast<std::uint32_t>(i)});
    at += length;
  }
  if (at != end) return Failure{"damaged: the central directory holds more than its records"};
  catalog.ShrinkToFit();
  return {};
}

}  // namespace kx::zip
