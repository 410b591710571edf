// The files pkzip's filespecs name, as the DOS layer's search finds them
// (symbolic links followed wherever they lead when the running user or
// root owns them), with the names they are stored under.
#pragma once

#include <sys/stat.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "lib/archive_writer.h"
#include "platform/os/dos.h"

namespace kx::zip {

// The files found, once each by stored name, and what was not taken; the
// lines are without the "pkzip: " prefix.
struct Gathered {
  std::vector<PlannedEntry> files;
  std::map<std::string, std::size_t> byName;  // stored path (host bytes) -> file
  // A folder that could not be searched, a link not followed, a file that
  // could not be examined, two files for one stored name: each is a file
  // (or folder) not stored.
  std::vector<std::string> problems;
  // A file gone since the search; a time clamped to what the ZIP fields
  // hold. Not failures.
  std::vector<std::string> notes;
};

// Gathers the files of `specs`: with `paths` each is stored under its path
// below its drive's root (folder and file names as they are on disk),
// otherwise under its name. The archive itself (`archive`, when it exists)
// and temporary files are left out. A filespec that finds nothing and
// meets no problem is reported on `err` as having no files.
Gathered GatherFiles(const std::vector<std::string>& specs, bool paths, const Dos& dos,
                     const struct stat* archive, std::ostream& err);

}  // namespace kx::zip
