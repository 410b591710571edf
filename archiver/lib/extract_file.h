// Extracting one entry into one file: decoded into a file that has no name
// yet (see posix::NewFile), checked against the entry's CRC and size, and
// only then given its name.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/bzip2_pieces.h"
#include "lib/failure.h"
#include "platform/os/posix.h"

namespace kx::zip {

// A file to extract: which entry, and where it goes.
struct FileTask {
  std::size_t entry;  // position in the catalogue
  int dirFd;
  std::string hostName;  // the final name in that folder
  // The mode the file takes: the entry's permission bits when it has them,
  // else those of the file it replaces; none: 0666 less the umask.
  std::optional<mode_t> mode = std::nullopt;
  // The owner the file takes (set only when running as root): the entry's
  // when it has one, else that of the file it replaces; none: the running
  // user.
  std::optional<posix::FileOwner> owner = std::nullopt;
  // Whether a file stands at the name already (the file is renamed over it).
  bool replaces = false;
  // Holds dirFd open when it is none of the destination tree's folders
  // (the folder of a file that a link at the destination leads to).
  std::shared_ptr<posix::Fd> heldFolder = nullptr;
};

// How a task's file is made: in its folder, with the task's mode and
// owner, over the file that stands there if any.
posix::NewFileOptions TempOptions(const FileTask& t);
// Whether the file could be made.
Result<> Created(const posix::NewFile& file);

// The bytes of an entry written so far: their CRC and their count, which
// never passes `limit`.
struct Written {
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // Writes the next `n` bytes to `fd` and counts them; fails, writing none
  // of them, when they would take the count past the limit.
  Result<> Append(int fd, const std::uint8_t* p, std::size_t n);
};

// The decoders for bzip2 entries and pieces, each with its memory and
// buffers, lent to one worker at a time. Their number bounds the memory
// whatever the number of workers: each holds libbz2's 3.7 MB and up to a
// piece's bytes twice.
inline constexpr std::ptrdiff_t kBzip2Decoders = 16;
class Bzip2Slots {
 public:
  struct Slot {
    Bzip2Decompressor decoder;
    std::vector<std::uint8_t> raw, stream, out;
  };
  Bzip2Slots() : available_(kBzip2Decoders) {}
  // Waits for a slot; one is made when none is idle.
  Slot& Take();
  void Give(Slot& slot);

 private:
  std::counting_semaphore<kBzip2Decoders> available_;
  std::mutex m_;
  std::vector<std::unique_ptr<Slot>> made_;
  std::vector<Slot*> idle_;
};

// Decodes an entry in one stream into `fd`: bzip2 with a lent decoder,
// anything else through libzip. It stops as soon as the data gives more
// bytes than the entry's size (for ZIP64, the size of its extra field), so
// that an entry which lies about its size cannot fill the disk.
Result<> DecodeEntry(const ArchiveFile& archive, const CatalogEntry& e, int fd,
                     std::vector<std::uint8_t>& buf, Bzip2Slots& slots, Written& w);

// Checks CRC and size and sets time, owner and mode: all but the name. On
// any failure (also `decoded`'s) nothing is left.
Result<> Finish(const CatalogEntry& e, posix::NewFile& file, Result<> decoded, const Written& w);
// Gives a finished file its name (`keepReplaced` as for posix::NewFile).
Result<> Place(posix::NewFile& file, posix::Fd* keepReplaced = nullptr);
// Finish, then Place.
Result<> Complete(const CatalogEntry& e, posix::NewFile& file, Result<> decoded, const Written& w);

// Extracts one entry into `file`, made here, and finishes it once its CRC
// and size check out; Place gives it its name.
Result<> ExtractOne(const ArchiveFile& archive, const CatalogEntry& e, const FileTask& t,
                    std::vector<std::uint8_t>& buf, Bzip2Slots& slots,
                    std::unique_ptr<posix::NewFile>& file);

// Names the finished files of one folder, one worker at a time. The kernel
// locks a folder for every name added to it or renamed in it, and workers
// that name files in one folder at once spend their time waiting on that
// lock instead of decoding. A worker hands its finished file over and goes
// on; the one that finds nobody naming names every file handed over until
// none is left. The files waiting are bounded (each holds a descriptor): a
// worker that finds the bound reached waits for room.
class FolderNamer {
 public:
  // Names `file` now or has it named by the worker naming the folder;
  // `outcome` gets the failure, if any (left alone on success).
  void Hand(std::unique_ptr<posix::NewFile> file, std::unique_ptr<Failure>& outcome);

 private:
  static constexpr std::size_t kWaitingMax = 64;
  struct Waiting {
    std::unique_ptr<posix::NewFile> file;
    std::unique_ptr<Failure>* outcome;
  };
  std::mutex m_;
  std::condition_variable room_;
  std::vector<Waiting> waiting_;
  bool naming_ = false;
};

}  // namespace kx::zip
