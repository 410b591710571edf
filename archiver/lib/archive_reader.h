// Reading an existing archive's catalogue and entry data through libzip.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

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
};

// An open archive (libzip handle), closed on destruction.
class ArchiveHandle {
 public:
  // Opens read-only; throws ArchiveError with libzip's reason on failure.
  explicit ArchiveHandle(const std::string& hostPath);
  ~ArchiveHandle();
  ArchiveHandle(const ArchiveHandle&) = delete;
  ArchiveHandle& operator=(const ArchiveHandle&) = delete;
  ::zip* get() const { return za_; }

  std::vector<CatalogEntry> Catalog() const;

 private:
  ::zip* za_ = nullptr;
};

struct ArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kx::zip
