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

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/failure.h"

namespace kx::zip {

class LastGoodCopies;

// What a file looked like when it was examined. A file that no longer
// looks so while it is read has changed under the reader and is read
// again.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  struct timespec mtime {};
  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp& o) const;
};

// One entry of the new archive: a file from disk or an entry of the old
// archive copied unchanged.
struct PlannedEntry {
  // A file: its path as it is stored (host bytes, '/' between components,
  // encoded by EncodeName). A kept entry: its stored name.
  std::string name;
  bool fromOld = false;
  // When fromOld, the entry kept. When a file replaces an entry
  // (`replaces`), that entry, kept instead if the file cannot be stored.
  CatalogEntry old;
  bool replaces = false;
  std::string hostPath;   // when a file: where to read it
  std::string shownPath;  // when a file: the name in messages (its DOS path, escaped)
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  mode_t mode = 0;  // st_mode, stored in the external attributes
  UnixOwner owner;  // st_uid and st_gid, stored in the Unix owner field
  FileStamp stamp;  // as the file was when it was found
};

// Where a compression worker stands in reading a new file, and a callback
// there, for tests that change or remove the file at that moment (the
// programs set none). `attempt` is 0, or 1 when the file is read again.
enum class ReadMoment { BeforeOpen, WhileReading };
using ReadHook = std::function<void(const PlannedEntry& file, ReadMoment at, int attempt)>;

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
  // When not 0, the bytes that the workers' buffers and the input ahead may
  // take together: fewer workers and less input ahead, the same pieces.
  std::uint64_t memoryShare = 0;
  ReadHook readHook = nullptr;
  // Where a new file that cannot be read finds its last good copy, which
  // is then stored in its place (nullptr: none; the file is left out).
  LastGoodCopies* lastGood = nullptr;
};

// What became of the new files that were not stored as planned, one line
// each without the program's prefix ("C:\KX\A.DAT: read failed: ...").
struct WriteReport {
  // A file not stored (an entry it was to replace, or its last good copy,
  // is kept, and the line says of when), or one that kept changing while it
  // was read and is stored as read the second time.
  std::vector<std::string> problems;
  // A file that no longer exists: passed over, not a failure.
  std::vector<std::string> notes;
  std::size_t leftOut = 0;  // new files not stored (a last good copy may stand in)
  std::size_t keptOld = 0;  // files not stored whose old entry is kept
  // The group and other read bits (S_IRGRP, S_IROTH) that some entry
  // written lacks; entries without a Unix mode withhold nothing.
  mode_t withheldRead = 0;
};

// Writes the archive to `fd` (positioned at 0). `old` supplies the entries
// that are kept.
//
// A new file is checked while it is read (fstat before and after each
// piece, against the stamp it was found with): one that changed, or went
// while it was read, is read again from its new state; if it changes again
// it is stored as read that second time, which `report` names as a
// problem. A file that no longer exists, or that cannot be read, is
// passed over (its old entry, if it replaced one, kept) and named in
// `report`; one that cannot be read and replaced no entry takes its last
// good copy from `options.lastGood` when that has one. The failure is the reason the archive could
// not be written, e.g. "write failed: No space left on device".
Result<> WriteArchive(int fd, const std::vector<PlannedEntry>& plan, const ArchiveHandle* old,
                      const WriteOptions& options, WriteReport& report);

// Runs `write` on a new temporary file beside `target` (a hidden name that
// never ends in .ZIP), makes it durable, and renames it over `target`. On
// any failure the temporary file is removed and `target` is untouched.
//
// The archive is private as far as its entries are: 0666 less the umask,
// without group access when `withheldRead()` (asked once written) holds
// S_IRGRP and without other access when it holds S_IROTH, and never more
// open than the archive it replaces. The temporary is 0600 until then.
Result<> ReplaceAtomically(const std::string& target, const std::function<Result<>(int fd)>& write,
                           const std::function<mode_t()>& withheldRead);

// The number of processors this process may run on.
unsigned UsableCpus();

}  // namespace kx::zip
