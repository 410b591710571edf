#include "lib/stored_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "lib/central_directory.h"
#include "lib/entry_names.h"
#include "lib/zip_records.h"
#include "platform/os/dos.h"
#include "platform/os/posix.h"

namespace kx::zip {
namespace {

// The stored name matches the one libzip gave, with blanks for NULs.
bool SameBesideNuls(std::string_view stored, const std::string& given) {
  if (stored.size() != given.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (stored[i] != given[i] && !(stored[i] == '\0' && given[i] == ' ')) return false;
  return true;
}

}  // namespace

namespace {

// The data of the first field `id` among an extra field's bytes.
std::optional<std::string_view> FieldData(std::string_view extra, std::uint16_t id) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto size = static_cast<std::size_t>(Le(extra.data() + at + 2, 2));
    if (size > extra.size() - at - 4) return std::nullopt;
    if (Le(extra.data() + at, 2) == id) return extra.substr(at + 4, size);
    at += 4 + size;
  }
  return std::nullopt;
}

// One central record's Unicode path, taken into its catalogue entry.
void TakeUnicodePath(std::string_view name, std::uint16_t flags, std::string_view extra,
                     CatalogEntry& e) {
  const auto field = FieldData(extra, kExtraUnicodePath);
  if (!field) return;
  e.record.name.assign(name);
  e.record.utf8 = (flags & 0x0800) != 0;
  Put16(e.record.sharedExtra, kExtraUnicodePath);
  Put16(e.record.sharedExtra, static_cast<std::uint16_t>(field->size()));
  e.record.sharedExtra.insert(e.record.sharedExtra.end(), field->begin(), field->end());
  e.unicodeName = UnicodePathOf(reinterpret_cast<const std::uint8_t*>(field->data()), field->size(),
                                e.record.name);
}

}  // namespace

namespace {

// One central record as the walk hands it over: its flags, stored name and
// extra field.
struct CentralRecord {
  std::uint16_t flags = 0;
  std::string_view name, extra;
};

// Walks the central directory of the archive at hostPath beside its
// catalogue, one record per entry in order, handing each to `take`. Stops
// quietly where the bytes do not agree with the catalogue: the names libzip
// gave then stand. Only a regular file is read.
template <typename Take>
void WalkCentralRecords(const std::string& hostPath, std::vector<CatalogEntry>& catalog,
                        Take take) {
  int openError = 0;
  const posix::Fd fd(OpenHostRegular(hostPath, O_RDONLY, 0, openError));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Window w(fd.get(), size);
  Directory d;
  if (!FindDirectory(w, size, d) || d.entries != catalog.size()) return;
  std::uint64_t at = d.offset;
  for (CatalogEntry& e : catalog) {
    const char* r = w.At(at, kCentralFixed);
    if (r == nullptr || Le(r, 4) != kCentralSignature) return;
    const auto nameLength = static_cast<std::size_t>(Le(r + 28, 2));
    const auto extraLength = static_cast<std::size_t>(Le(r + 30, 2));
    const auto flags = static_cast<std::uint16_t>(Le(r + 8, 2));
    const std::uint64_t next = at + kCentralFixed + nameLength + extraLength + Le(r + 32, 2);
    const char* rest = w.At(at + kCentralFixed, nameLength + extraLength);
    if (rest == nullptr) return;
    take(CentralRecord{flags, {rest, nameLength}, {rest + nameLength, extraLength}}, e);
    at = next;
  }
}

}  // namespace

void ReadUnicodePaths(const std::string& hostPath, std::vector<CatalogEntry>& catalog) {
  const bool anyWide = std::any_of(catalog.begin(), catalog.end(), [](const CatalogEntry& e) {
    return std::any_of(e.record.name.begin(), e.record.name.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  });
  if (!anyWide) return;
  WalkCentralRecords(hostPath, catalog, [](const CentralRecord& r, CatalogEntry& e) {
    TakeUnicodePath(r.name, r.flags, r.extra, e);
  });
}

void PutBackNulBytes(const std::string& hostPath, std::vector<CatalogEntry>& catalog) {
  const bool anyBlank = std::any_of(catalog.begin(), catalog.end(), [](const CatalogEntry& e) {
    return e.record.name.find(' ') != std::string::npos;
  });
  if (!anyBlank) return;
  WalkCentralRecords(hostPath, catalog, [](const CentralRecord& r, CatalogEntry& e) {
    if (e.record.name.find(' ') == std::string::npos) return;
    if (r.name.find('\0') != std::string_view::npos && SameBesideNuls(r.name, e.record.name))
      e.record.name.assign(r.name);
  });
}

}  // namespace kx::zip
