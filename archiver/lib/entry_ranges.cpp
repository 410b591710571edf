#include "lib/entry_ranges.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "lib/central_directory.h"
#include "lib/listing.h"
#include "lib/zip_records.h"
#include "platform/os/posix.h"

namespace kx::zip {
namespace {

constexpr std::size_t kLocalFixed = 30;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

// The local header offset of a central record: its 32-bit field, or the
// ZIP64 extra field's when that one is full (the extra field holds the
// sizes first when they are full too).
bool LocalOffset(const char* record, const char* extra, std::size_t extraLength,
                 std::uint64_t& offset) {
  offset = Le(record + 42, 4);
  if (offset != kMax32) return true;
  unsigned skip = (Le(record + 24, 4) == kMax32 ? 8 : 0) + (Le(record + 20, 4) == kMax32 ? 8 : 0);
  for (std::size_t at = 0; at + 4 <= extraLength;) {
    const std::uint64_t id = Le(extra + at, 2), length = Le(extra + at + 2, 2);
    if (at + 4 + length > extraLength) return false;
    if (id == kExtraZip64) {
      if (skip + 8 > length) return false;
      offset = Le(extra + at + 4 + skip, 8);
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// The local header offsets of the directory's records, in directory order;
// false when the directory does not read as `count` records.
bool ReadStarts(Window& w, const Directory& d, std::size_t count, std::vector<LocalStart>& starts) {
  if (d.entries != count) return false;
  starts.reserve(count);
  std::uint64_t at = d.offset;
  for (std::size_t i = 0; i < count; ++i) {
    const char* r = w.At(at, kCentralFixed);
    if (r == nullptr || Le(r, 4) != kCentralSignature) return false;
    const std::uint64_t nameLength = Le(r + 28, 2), extraLength = Le(r + 30, 2);
    const char* record =
        w.At(at, static_cast<std::size_t>(kCentralFixed + nameLength + extraLength));
    if (record == nullptr) return false;
    std::uint64_t offset = 0;
    if (!LocalOffset(record, record + kCentralFixed + nameLength,
                     static_cast<std::size_t>(extraLength), offset))
      return false;
    starts.push_back({offset, static_cast<std::uint32_t>(i)});
    at += kCentralFixed + nameLength + extraLength + Le(r + 32, 2);
  }
  return true;
}

// A local header as far as it could be read: the whole of it when its
// signature is there (null otherwise), and its length (an unreadable one
// counts as its fixed part).
struct LocalHeader {
  const char* bytes = nullptr;
  std::uint64_t length = kLocalFixed;
};

LocalHeader ReadLocal(Window& w, std::uint64_t at, std::size_t ahead) {
  LocalHeader h;
  const char* fixed = w.At(at, kLocalFixed, ahead);
  if (fixed == nullptr || Le(fixed, 4) != kLocalSignature) return h;
  h.length += Le(fixed + 26, 2) + Le(fixed + 28, 2);
  h.bytes = w.At(at, static_cast<std::size_t>(h.length), ahead);
  return h;
}

// Reads the local headers in the order they lie, handing each to
// `take(entry, header, offset)`, and checks that every entry's range, from
// its local header to the end of its data (as `packedOf(entry)` gives it),
// ends before the next one starts and before the central directory at
// `directoryAt`; the failure names the entries (`shownOf(entry)`).
template <typename PackedOf, typename ShownOf, typename Take>
Result<> CheckRanges(Window& w, std::uint64_t directoryAt, std::vector<LocalStart>& starts,
                     const PackedOf& packedOf, const ShownOf& shownOf, const Take& take) {
  std::sort(starts.begin(), starts.end(), [](const LocalStart& a, const LocalStart& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.entry < b.entry;
  });
  // Enough past a header's fixed part for the name and the usual fields.
  constexpr std::uint64_t kHeaderRead = kLocalFixed + 512;
  std::size_t reach = 0;  // the last header that one refill at the current one takes in
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const LocalStart& s = starts[i];
    const bool last = i + 1 == starts.size();
    const std::uint64_t next = last ? directoryAt : starts[i + 1].offset;
    // A refill takes in the headers that follow within the window, and no
    // more: the data of large entries is not read.
    reach = std::max(reach, i);
    while (reach + 1 < starts.size() &&
           starts[reach + 1].offset - s.offset + kHeaderRead <= Window::kSize)
      ++reach;
    const auto ahead = static_cast<std::size_t>(
        std::min<std::uint64_t>(Window::kSize, starts[reach].offset - s.offset + kHeaderRead));
    const LocalHeader h = ReadLocal(w, s.offset, ahead);
    take(s.entry, h.bytes, s.offset);
    const std::uint64_t length = h.length + packedOf(s.entry);
    const std::uint64_t end = s.offset > UINT64_MAX - length ? UINT64_MAX : s.offset + length;
    if (end <= next) continue;
    const std::string name = shownOf(s.entry);
    if (last) return Failure{"overlapping entries: " + name + " runs into the central directory"};
    return Failure{"overlapping entries: " + name + " and " + shownOf(starts[i + 1].entry) +
                   " share bytes"};
  }
  return {};
}

// What a local header adds to its entry: where the data starts, when the
// header names the entry, and the timestamp and the owner where the
// central record has none.
void TakeLocal(Catalogue& catalog, std::uint32_t entry, const char* header, std::uint64_t at) {
  if (header == nullptr) return;
  const std::size_t n = Le(header + 26, 2), m = Le(header + 28, 2);
  if (std::string_view(header + kLocalFixed, n) != catalog.Name(entry)) return;
  catalog.SetDataOffset(entry, at + kLocalFixed + n + m);
  const char* extra = header + kLocalFixed + n;
  if (!FieldsParse(extra, m)) return;
  const char* data = nullptr;
  std::size_t size = 0;
  if (!catalog.HasTimestamp(entry) && FindField(extra, m, kExtraTimestamp, data, size)) {
    if (auto t = TimestampMtime(reinterpret_cast<const std::uint8_t*>(data), size))
      catalog.SetTimestamp(entry, *t);
  }
  if (!catalog.HasOwner(entry) && FindField(extra, m, kExtraUnixOwner, data, size)) {
    if (auto owner = ParseUnixOwner(reinterpret_cast<const std::uint8_t*>(data), size))
      catalog.SetOwner(entry, *owner);
  }
}

}  // namespace

Result<> CheckEntryRanges(const std::string& hostPath, const std::vector<CatalogEntry>& catalog) {
  if (catalog.empty()) return {};
  const posix::Fd fd(::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return Failure{"cannot be read again"};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Window w(fd.get(), size);
  Directory d;
  std::vector<LocalStart> starts;
  if (!FindDirectory(w, size, d) || !ReadStarts(w, d, catalog.size(), starts))
    return Failure{"damaged: the central directory does not read as libzip read it"};
  return CheckRanges(
      w, d.offset, starts, [&](std::uint32_t e) { return catalog[e].record.compressedSize; },
      [&](std::uint32_t e) { return ShownEntryName(catalog[e]); },
      [](std::uint32_t, const char*, std::uint64_t) {});
}

Result<CheckedArchive> OpenCheckedArchive(const std::string& hostPath, bool checkLocal) {
  auto file = ArchiveFile::Open(hostPath);
  if (!file) return Failure{"not a valid archive: " + file.failure().reason};
  CheckedArchive a{std::move(*file), {}};
  Window w(a.file.fd(), a.file.fileSize());
  Directory d;
  if (!FindDirectory(w, a.file.fileSize(), d))
    return Failure{"not a valid archive: no end of central directory record"};
  std::vector<LocalStart> starts;
  Result<> read = WalkDirectory(w, d, a.catalog, starts);
  if (read && checkLocal) {
    read = CheckRanges(
        w, d.offset, starts, [&](std::uint32_t e) { return a.catalog.CompressedSize(e); },
        [&](std::uint32_t e) { return ShownEntryName(a.catalog.Entry(e)); },
        [&](std::uint32_t e, const char* header, std::uint64_t at) {
          TakeLocal(a.catalog, e, header, at);
        });
  }
  if (!read) return Failure{"not a valid archive: " + read.failure().reason};
  return a;
}

}  // namespace kx::zip
