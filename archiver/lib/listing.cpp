/*
 * Prints an archive's catalogue as a table and sums the sizes as it goes. Rows and the totals line
 * are formatted into a bounded buffer with the rule's column widths, while the name, which can be
 * long, goes straight to the stream. The overall ratio comes from the summed sizes, not from
 * averaging the rows.
 */
#include "lib/listing.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "lib/commands.h"
#include "lib/entry_names.h"

namespace kx::zip {
namespace {

// The share of the size that compression saved, in whole percent (negative
// when the data grew); 0 for nothing stored.
int Ratio(std::uint64_t size, std::uint64_t compressed) {
  if (size == 0) return 0;
  const double saved = 100.0 * (1.0 - static_cast<double>(compressed) / static_cast<double>(size));
  // The cast drops the fraction, so half is added away from zero first: 1000 bytes packed into 334
  // save 66.6, shown as 67; 1000 grown to 1016 give -1.6, shown as -2.
  return static_cast<int>(saved < 0 ? saved - 0.5 : saved + 0.5);
}

constexpr const char* kRule =
    "----------  ---------  ----------  -----  ----------  -----  --------  ----\n";

void PrintEntry(std::ostream& out, const CatalogEntry& e) {
  std::tm tm{};
  const std::time_t t = e.record.mtime;
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d  %H:%M", &tm);
  char line[160];
  std::snprintf(line, sizeof line, "%10" PRIu64 "  %-9s  %10" PRIu64 "  %4d%%  %s  %08" PRIx32 "  ",
                e.record.size, MethodName(e.record.method).c_str(), e.record.compressedSize,
                Ratio(e.record.size, e.record.compressedSize), when, e.record.crc);
  out << line << ShownEntryName(e) << "\n";
}

}  // namespace

std::string ShownEntryName(const CatalogEntry& e) { return ShownHost(HostPathOf(e).path); }

std::string MethodName(std::uint16_t method) {
  switch (method) {
    case kMethodStore:
      return "Stored";
    case kMethodDeflate:
      return "Deflated";
    case kMethodBzip2:
      return "BZip2";
    default:
      return "Other " + std::to_string(method);
  }
}

void ListArchive(std::ostream& out, const std::string& shownArchive, const Catalogue& catalog) {
  out << "Archive: " << shownArchive << "\n"
      << "    Length  Method           Size  Ratio  Date        Time   CRC-32    Name\n"
      << kRule;
  std::uint64_t size = 0, compressed = 0;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const CatalogEntry e = catalog.Entry(i);
    PrintEntry(out, e);
    size += e.record.size;
    compressed += e.record.compressedSize;
  }
  out << kRule;
  char line[160];
  // The empty strings are padded to the method, date, time and CRC widths, which puts the entry
  // count under the Name column.
  std::snprintf(line, sizeof line, "%10" PRIu64 "  %9s  %10" PRIu64 "  %4d%%  %10s  %5s  %8s  ",
                size, "", compressed, Ratio(size, compressed), "", "", "");
  out << line << Counted(catalog.size(), "entry", "entries") << "\n";
}

}  // namespace kx::zip
