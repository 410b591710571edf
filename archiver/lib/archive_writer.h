// Writing a whole archive in one pass, in entry order, while entries and
// pieces of large files are compressed in parallel.
//
// The container is written here rather than through libzip: libzip takes
// precompressed data only through a source whose stat reports CRC, sizes and
// method, cannot accept one entry as several independently compressed
// pieces, and compresses in the calling thread. Writing the records in order
// keeps memory bounded by the pieces in flight. libzip reads the existing
// archive (entries kept as they are are copied raw) and the tests verify
// what is written with libzip and Info-ZIP.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/failure.h"

namespace kx::zip {

// One entry of the new archive: a file from disk or an entry of the old
// archive copied unchanged.
struct PlannedEntry {
  std::string name;  // stored name
  bool fromOld = false;
  CatalogEntry old;       // when fromOld
  std::string hostPath;   // when a file: where to read it
  std::string shownPath;  // when a file: the name in messages (its DOS path)
  std::uint64_t size = 0;
  std::time_t mtime = 0;
};

struct WriteOptions {
  int level = 9;            // libdeflate level; 0 stores
  int smallFileLevel = -1;  // for files up to smallFileMax; -1: level
  std::uint64_t smallFileMax = 0;
  bool bzip2 = false;    // files above smallFileMax are compressed with bzip2, not `level`
  unsigned threads = 1;  // compression workers
  // A file larger than a piece is cut into pieces. The piece size is chosen
  // between these bounds so that the new files' bytes give every worker
  // about the same share (larger pieces lose less of deflate's history).
  std::uint64_t pieceSize = 4u << 20;
  std::uint64_t minPieceSize = 1u << 20;
  std::uint64_t aheadBytes = 64u << 20;  // input compressed ahead of the writer
};

// Writes the archive to `fd` (positioned at 0). `old` supplies the entries
// that are kept. The failure is the reason, e.g. "write failed: No space
// left on device".
Result<> WriteArchive(int fd, const std::vector<PlannedEntry>& plan, const ArchiveHandle* old,
                      const WriteOptions& options);

// Runs `write` on a new temporary file beside `target` (a hidden name that
// never ends in .ZIP), makes it durable, and renames it over `target`. On
// any failure the temporary file is removed and `target` is untouched.
Result<> ReplaceAtomically(const std::string& target, const std::function<Result<>(int fd)>& write);

// The number of processors this process may run on.
unsigned UsableCpus();

}  // namespace kx::zip
