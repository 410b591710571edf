#include "lib/listing.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "lib/commands.h"
#include "lib/entry_names.h"
#include "platform/utf8.h"

namespace kx::zip {
namespace {

void AppendHex(std::string& out, unsigned char c) {
  char b[5];
  std::snprintf(b, sizeof b, "\\x%02x", c);
  out += b;
}

// The share of the size that compression saved, in whole percent (negative
// when the data grew); 0 for nothing stored.
int Ratio(std::uint64_t size, std::uint64_t compressed) {
  if (size == 0) return 0;
  const double saved = 100.0 * (1.0 - static_cast<double>(compressed) / static_cast<double>(size));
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

std::string EscapedText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char32_t cp = 0;
      const std::size_t n = Utf8SequenceAt(s, i, cp);
      if (n == 0) {
        AppendHex(out, c);
      } else if (cp < 0xA0) {  // a C1 control character
        for (std::size_t k = 0; k < n; ++k) AppendHex(out, static_cast<unsigned char>(s[i + k]));
      } else {
        out.append(s.substr(i, n));
      }
      i += n == 0 ? 1 : n;
      continue;
    }
    ++i;
  }
  return out;
}

std::string ShownEntryName(const CatalogEntry& e) { return EscapedText(HostPathOf(e).path); }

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

void ListArchive(std::ostream& out, const std::string& shownArchive,
                 const std::vector<CatalogEntry>& catalog) {
  out << "Archive: " << shownArchive << "\n"
      << "    Length  Method           Size  Ratio  Date        Time   CRC-32    Name\n"
      << kRule;
  std::uint64_t size = 0, compressed = 0;
  for (const CatalogEntry& e : catalog) {
    PrintEntry(out, e);
    size += e.record.size;
    compressed += e.record.compressedSize;
  }
  out << kRule;
  char line[160];
  std::snprintf(line, sizeof line, "%10" PRIu64 "  %9s  %10" PRIu64 "  %4d%%  %10s  %5s  %8s  ",
                size, "", compressed, Ratio(size, compressed), "", "", "");
  out << line << Counted(catalog.size(), "entry", "entries") << "\n";
}

}  // namespace kx::zip
