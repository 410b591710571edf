// Names and catalogues as pkunzip prints them: entry names decoded as
// extraction decodes them and escaped so that no raw control byte reaches a
// terminal or a log, and the table of an archive's entries that -v prints.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/archive_reader.h"

namespace kx::zip {

// An entry's name as extraction decodes it (HostPathOf: the exact host
// path when the entry carries a valid one, otherwise the stored name in
// UTF-8 or code page 437), escaped as host text (ShownHost).
std::string ShownEntryName(const CatalogEntry& e);

// "Stored", "Deflated", "BZip2", or "Other N" for a method pkunzip does not
// decode.
std::string MethodName(std::uint16_t method);

// The listing of one archive: a heading line naming it, a header, one line
// per entry (size, method, compressed size, ratio, local date and time,
// CRC-32, name) and a totals line.
void ListArchive(std::ostream& out, const std::string& shownArchive, const Catalogue& catalog);

}  // namespace kx::zip
