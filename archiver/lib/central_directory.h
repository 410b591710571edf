// Reading an archive's central directory record by record, beside libzip,
// for what libzip does not hand over: the stored bytes of names (see
// stored_names.h) and where each entry's local header lies (see
// entry_ranges.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
// its ZIP64 form when the fields say so).
struct Directory {
  std::uint64_t entries = 0, offset = 0, size = 0;
};
bool FindDirectory(Window& w, std::uint64_t size, Directory& d);

// The fixed part of a central directory record.
inline constexpr std::size_t kCentralFixed = 46;

}  // namespace kx::zip
