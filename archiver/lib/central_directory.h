// Reading an archive's central directory record by record: pkunzip's
// catalogue in one walk (WalkDirectory), and, beside libzip, what libzip
// does not hand over to pkzip (the stored bytes of names, see
// stored_names.h) and where each entry's local header lies (see
// entry_ranges.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/failure.h"

namespace kx::zip {

// Reads a file through a window of its bytes, refilled as needed.
class Window {
 public:
  explicit Window(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // The `n` bytes at `at` (n at most kSize), or nullptr past the end or on
  // a read error. A refill reads `ahead` bytes from `at` (at least n, at
  // most kSize, within the file), so that a reader of scattered records
  // reads little more than the records.
  const char* At(std::uint64_t at, std::size_t n, std::size_t ahead = kSize);

  static constexpr std::size_t kSize = 256 * 1024;  // past the largest record (46 + 3 * 65535)

 private:
  int fd_;
  std::uint64_t size_;
  std::string buf_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// A little-endian number of `bytes` bytes at p.
std::uint64_t Le(const char* p, unsigned bytes);

// Where the central directory starts, its size and how many records it
// holds, from the end record whose comment reaches the end of the file (and
// its ZIP64 form when the fields say so); where that end record starts
// (the directory lies before it), and whether the archive is in one part.
struct Directory {
  std::uint64_t entries = 0, offset = 0, size = 0;
  std::uint64_t endAt = 0;
  bool onePart = true;
};
bool FindDirectory(Window& w, std::uint64_t size, Directory& d);

// The fixed part of a central directory record.
inline constexpr std::size_t kCentralFixed = 46;

// Where an entry's local header lies, and which entry it is (16 bytes, so
// that a catalogue of many entries costs little more).
struct LocalStart {
  std::uint64_t offset;
  std::uint32_t entry;
};

// Reads the directory `d` in one walk into `catalog` (which starts empty)
// and `starts` (where each entry's local header lies, in directory order).
// The directory is refused, saying why, where its records do not fill it
// exactly in the number its end record gives, a record's name, extra field
// or comment runs past it, its extra fields do not parse, a field its
// ZIP64 field must give is missing, or a name or comment marked UTF-8 is
// not UTF-8. The timestamp and owner come from the central record here;
// the data offset is left for the check of the local headers
// (entry_ranges.h).
Result<> WalkDirectory(Window& w, const Directory& d, Catalogue& catalog,
                       std::vector<LocalStart>& starts);

// The data of the first extra field `id` among `extra`'s bytes, if any
// (fields that run past the end are not looked into).
bool FindField(const char* extra, std::size_t length, std::uint16_t id, const char*& data,
               std::size_t& size);
// Whether `extra`'s bytes are whole fields, with at most a few zero bytes
// after the last one.
bool FieldsParse(const char* extra, std::size_t length);

}  // namespace kx::zip
