// The checks a stored name passes before pkunzip writes anything for it.
#pragma once

#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/failure.h"

namespace kx::zip {

// The folders and file name an entry is extracted to.
struct EntryPath {
  std::vector<std::string> folders;  // code page 437 components
  std::string file;                  // empty for a folder entry
};

// Where an entry goes below the destination (its folders only with
// `keepFolders`), or why it is refused: links and special files, encrypted
// entries, control and wildcard characters, absolute paths, drive letters
// and "..".
Result<EntryPath> CheckName(const CatalogEntry& e, bool keepFolders);

}  // namespace kx::zip
