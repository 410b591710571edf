#include "lib/entry_ranges.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "lib/central_directory.h"
#include "lib/listing.h"
#include "lib/stored_names.h"
#include "lib/zip_records.h"
#include "platform/os/posix.h"

namespace kx::zip {
namespace {

constexpr std::size_t kLocalFixed = 30;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

// Where an entry's local header lies, and which entry it is (16 bytes, so
// that a catalogue of many entries costs little more).
struct Start {
  std::uint64_t offset;
  std::uint32_t entry;
};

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
bool ReadStarts(Window& w, const Directory& d, std::size_t count, std::vector<Start>& starts) {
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

// The end of an entry's range: its local header (as far as it can be read;
// an unreadable one counts as its fixed part) and its data. Saturates
// rather than wrapping.
std::uint64_t EndOf(Window& w, const Start& s, std::uint64_t compressedSize, std::size_t ahead) {
  std::uint64_t header = kLocalFixed;
  if (const char* h = w.At(s.offset, kLocalFixed, ahead);
      h != nullptr && Le(h, 4) == kLocalSignature)
    header += Le(h + 26, 2) + Le(h + 28, 2);
  const std::uint64_t length = header + compressedSize;
  return s.offset > UINT64_MAX - length ? UINT64_MAX : s.offset + length;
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
  std::vector<Start> starts;
  if (!FindDirectory(w, size, d) || !ReadStarts(w, d, catalog.size(), starts))
    return Failure{"damaged: the central directory does not read as libzip read it"};
  std::sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.entry < b.entry;
  });
  std::size_t reach = 0;  // the last header that one refill at the current one takes in
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Start& s = starts[i];
    const bool last = i + 1 == starts.size();
    const std::uint64_t next = last ? d.offset : starts[i + 1].offset;
    // A refill takes in the fixed parts of the headers that follow within
    // the window, and no more: the data of large entries is not read.
    reach = std::max(reach, i);
    while (reach + 1 < starts.size() &&
           starts[reach + 1].offset - s.offset + kLocalFixed <= Window::kSize)
      ++reach;
    const auto ahead = static_cast<std::size_t>(
        std::min<std::uint64_t>(Window::kSize, starts[reach].offset - s.offset + kLocalFixed));
    if (EndOf(w, s, catalog[s.entry].record.compressedSize, ahead) <= next) continue;
    const std::string name = ShownEntryName(catalog[s.entry]);
    if (last) return Failure{"overlapping entries: " + name + " runs into the central directory"};
    return Failure{"overlapping entries: " + name + " and " +
                   ShownEntryName(catalog[starts[i + 1].entry]) + " share bytes"};
  }
  return {};
}

Result<CheckedArchive> OpenCheckedArchive(const std::string& hostPath) {
  auto handle = ArchiveHandle::Open(hostPath);
  auto catalog = handle ? handle->Catalog() : Result<std::vector<CatalogEntry>>(handle.failure());
  if (!catalog) return Failure{"not a valid archive: " + catalog.failure().reason};
  PutBackNulBytes(hostPath, *catalog);
  if (auto apart = CheckEntryRanges(hostPath, *catalog); !apart)
    return Failure{"not a valid archive: " + apart.failure().reason};
  auto file = ArchiveFile::Open(hostPath);
  if (!file) return Failure{"not a valid archive: " + file.failure().reason};
  CheckedArchive checked{std::move(*file), {}};
  for (const CatalogEntry& e : *catalog) checked.catalog.Add(e);
  checked.catalog.ShrinkToFit();
  return checked;
}

}  // namespace kx::zip
