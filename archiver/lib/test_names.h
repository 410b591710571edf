// The checks extraction makes on an archive's names before it writes
// anything, made by pkunzip -t without a destination on disk: the name
// check of every entry (entry_names.h), a name repeated in the archive, a
// file where the archive makes a folder of that name, and entries that lead
// into a kept-out folder (-k), by their DOS paths below the destination.
// What depends on the destination's contents (a folder or a link already
// standing at a name) is left to extraction.
#pragma once

#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/failure.h"

namespace kx::zip {

// The destination and the kept-out folders as absolute DOS paths in
// capitals (code page 437), with each kept-out folder as messages show it.
struct NamePlan {
  std::string destination;  // "C:\"
  struct KeptOut {
    std::string path;   // "C:\KXSAVE"
    std::string shown;  // escaped
  };
  std::vector<KeptOut> keepOut;
};

// Sets results[k] (one per entry, all taken so far) to why extraction with
// -d would refuse entry k's name. A file's entry is refused when an earlier
// entry names the same file (folders matched ignoring letter case, as
// extraction matches them), or when the archive makes a folder spelt
// exactly as its path, before or after it.
void CheckArchiveNames(const Catalogue& catalog, const NamePlan& plan,
                       std::vector<Result<>>& results);

}  // namespace kx::zip
