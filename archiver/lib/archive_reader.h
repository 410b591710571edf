// Reading an existing archive's catalogue and entry data through libzip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/failure.h"
#include "lib/zip_records.h"

struct zip;

namespace kx::zip {

// An entry of an existing archive.
struct CatalogEntry {
  std::uint64_t index = 0;
  EntryRecord record;         // name, method, times, CRC and sizes (localOffset unused)
  bool hasTimestamp = false;  // record.mtime came from the extended timestamp
  bool encrypted = false;
  bool directory = false;  // the name ends with '/'
  bool link = false;       // a Unix host's symbolic link (or other non-file)
  // The exact host path of the kExtraHostName field, as it is (checked by
  // entry_names.h before use).
  std::optional<std::string> hostName;
  // The name of a Unicode path field whose CRC matches the stored name.
  std::optional<std::string> unicodeName;

  // The Unix mode the entry was stored with, if its host system was Unix
  // and it has one (file type and permission bits).
  std::optional<mode_t> UnixMode() const;
};

// An open archive (libzip handle), closed on destruction.
class ArchiveHandle {
 public:
  // Opens read-only; the failure is libzip's reason.
  static Result<ArchiveHandle> Open(const std::string& hostPath);
  ~ArchiveHandle();
  ArchiveHandle(ArchiveHandle&& other) noexcept
      : za_(std::exchange(other.za_, nullptr)), path_(std::move(other.path_)) {}
  ArchiveHandle& operator=(ArchiveHandle&& other) noexcept;
  ::zip* get() const { return za_; }

  Result<std::vector<CatalogEntry>> Catalog() const;

 private:
  ArchiveHandle(::zip* za, std::string path) : za_(za), path_(std::move(path)) {}
  ::zip* za_ = nullptr;
  std::string path_;  // where the archive was opened, for its stored names
};

// libzip reads the whole central directory into each handle it opens,
// about 300 bytes an entry, and a worker reads through a handle of its
// own. The number of handles (workers) that archives of `entries` entries
// in all may have open at once, each on its own, within the memory set
// aside for them: `wanted` for ordinary archives, fewer for very large
// catalogues, and always at least one.
unsigned HandlesWithin(std::uint64_t entries, unsigned wanted);

}  // namespace kx::zip
