// The check that an archive's entries lie apart: each entry's local header
// and data take bytes of their own, before the central directory.
//
// An archive whose central records share one local header (or whose data
// runs into the next entry's or into the directory) makes a few kilobytes
// extract into gigabytes while each entry's declared size is honest: 40
// records over one 16 KB entry of zeros give 40 files. Such an archive is
// damaged, whatever its entries say, and no entry of it is extracted,
// tested or listed.
#pragma once

#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/failure.h"

namespace kx::zip {

// Checks the entries of a catalogue libzip read (pkzip reads old archives
// through libzip; pkunzip's own reader below checks its entries as it
// reads them), from the archive at `hostPath`, in central directory order:
// every entry's range, from its local header to
// the end of its data (as its compressed size gives it), ends before the
// next one starts and before the central directory. The failure names two
// entries that share bytes ("overlapping entries: A.DAT and B.DAT share
// bytes"), or one that runs into the central directory, or says that the
// directory cannot be read again as libzip read it.
Result<> CheckEntryRanges(const std::string& hostPath, const std::vector<CatalogEntry>& catalog);

// An archive as extraction and inspection read it: opened, its catalogue
// read in one walk of the central directory (WalkDirectory), and its
// entries' local headers read in the order they lie: each entry's data
// offset is set (left 0, so that the entry reads as damaged, where its
// local header is missing or names another entry), its timestamp and
// owner taken from there where the central record has none, and the
// entries checked to lie apart. The failure says why it is "not a valid
// archive: ...". `checkLocal` false reads the catalogue alone (its names,
// sizes and central fields), as a look at the names needs it.
struct CheckedArchive {
  ArchiveFile file;
  Catalogue catalog;
};
Result<CheckedArchive> OpenCheckedArchive(const std::string& hostPath, bool checkLocal = true);

}  // namespace kx::zip
