// The stored bytes of entry names that libzip does not hand over as they
// are: it gives a name holding NUL bytes with a blank in place of each, so
// that "\0\0\0" would be extracted as a file named "   ". The central
// directory is read once more for them, and the NUL bytes are put back, so
// that the name checks refuse such an entry. (This is for catalogues that
// libzip reads, as pkzip's of an old archive; pkunzip reads the stored
// bytes itself, see central_directory.h.)
#pragma once

#include <string>
#include <vector>

#include "lib/archive_reader.h"

namespace kx::zip {

// Puts the NUL bytes back into the names of `catalog` (read from the
// archive at `hostPath`, in central directory order). Nothing is read when
// no name holds a blank; nothing changes when the central directory cannot
// be read again or does not match the catalogue.
void PutBackNulBytes(const std::string& hostPath, std::vector<CatalogEntry>& catalog);

// libzip gives the name of an Info-ZIP Unicode path field (and hides the
// field) when its CRC matches the stored name. For an entry with such a
// field this puts back the stored name and its UTF-8 flag, keeps the field
// whole in the record's sharedExtra (so that a kept entry keeps it) and
// sets unicodeName. Nothing is read when every name is plain ASCII;
// nothing changes when the central directory cannot be read again or does
// not match the catalogue.
void ReadUnicodePaths(const std::string& hostPath, std::vector<CatalogEntry>& catalog);

}  // namespace kx::zip
