// Reading an existing archive: its catalogue, kept compact, and its
// entries' data.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/failure.h"
#include "lib/zip_records.h"
#include "platform/os/posix.h"

struct zip;

namespace kx::zip {

// An entry of an existing archive, whole: what one entry is worked with.
struct CatalogEntry {
  std::uint64_t index = 0;  // position in the central directory
  // Where the entry's data starts in the archive: after its local header,
  // which the reader has checked.
  std::uint64_t dataOffset = 0;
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

// The entries of an archive in central directory order, kept compact: a
// fixed record of 72 bytes per entry and its name and kept fields in one
// arena, so that a catalogue of many entries costs little more than their
// names. Entry(i) gives one whole. Of the central fields only the piece
// index and the exact host name are kept (in that order), of the shared
// ones the Unicode path: the fields the reader keeps.
class Catalogue {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // False (and nothing added) when the catalogue cannot hold one more:
  // 2^32 entries, or 4 GiB of names and fields.
  bool Add(const CatalogEntry& e);
  CatalogEntry Entry(std::size_t i) const;
  // What the planning of many entries asks for without making one whole.
  std::uint64_t Size(std::size_t i) const { return entries_[i].size; }
  std::uint64_t CompressedSize(std::size_t i) const { return entries_[i].compressedSize; }
  std::time_t Mtime(std::size_t i) const { return entries_[i].mtime; }
  bool HasPieceIndex(std::size_t i) const { return entries_[i].flags & kPieceIndex; }
  std::string_view Name(std::size_t i) const {
    return {arena_.data() + entries_[i].arenaAt, entries_[i].nameLength};
  }
  // Keeps, in order, the entries for which keep(Entry(i)) holds.
  template <typename Keep>
  void KeepIf(const Keep& keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (keep(Entry(i))) entries_[kept++] = entries_[i];
    entries_.resize(kept);
    entries_.shrink_to_fit();
  }
  void ShrinkToFit();
  void Reserve(std::size_t entries, std::size_t arenaBytes) {
    entries_.reserve(entries);
    arena_.reserve(arenaBytes);
  }
  // What the local header adds: where the data starts, and the timestamp
  // and the owner where the central record has none.
  bool HasTimestamp(std::size_t i) const { return entries_[i].flags & kTimestamp; }
  bool HasOwner(std::size_t i) const { return entries_[i].flags & kOwner; }
  void SetDataOffset(std::size_t i, std::uint64_t at) { entries_[i].dataOffset = at; }
  void SetTimestamp(std::size_t i, std::time_t t) {
    entries_[i].mtime = t;
    entries_[i].flags |= kTimestamp;
  }
  void SetOwner(std::size_t i, UnixOwner owner) {
    entries_[i].uid = owner.uid;
    entries_[i].gid = owner.gid;
    entries_[i].flags |= kOwner;
  }

 private:
  enum Flag : std::uint8_t {
    kUtf8 = 1,
    kTimestamp = 2,
    kEncrypted = 4,
    kLink = 8,
    kOwner = 16,
    kPieceIndex = 32,
    kHostName = 64,
    kUnicodePath = 128,
  };
  struct Fixed {
    std::uint64_t dataOffset, compressedSize, size;
    std::int64_t mtime;
    std::uint32_t index, arenaAt;  // the arena holds the name, then the fields' data
    std::uint32_t crc, dosTime, attributes, uid, gid;
    std::uint16_t method, nameLength, pieceLength, hostLength, unicodeLength;
    std::uint8_t madeBy, flags;
  };
  static_assert(sizeof(Fixed) == 72);
  std::vector<Fixed> entries_;
  std::string arena_;
};

// An archive open for reading its entries' data, shared by every worker
// of a run: reads go by position on one descriptor.
class ArchiveFile {
 public:
  // Opens a regular file only (a FIFO or a device under an archive's name
  // never makes the run wait); the failure says why not.
  static Result<ArchiveFile> Open(const std::string& hostPath);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  std::uint64_t fileSize() const { return size_; }
  // Reads `n` bytes at `at`; false when the file does not hold them.
  bool ReadAt(std::uint64_t at, void* p, std::size_t n) const;

 private:
  ArchiveFile(posix::Fd fd, std::string path, std::uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}
  posix::Fd fd_;
  std::string path_;
  std::uint64_t size_ = 0;
};

}  // namespace kx::zip
