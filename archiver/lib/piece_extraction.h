// Extracting a bzip2 entry written in pieces, on several workers at once.
//
// The entry's index says where its pieces lie: the pieces are decoded on
// the pool like entries of their own, each written at its place in the
// temporary file, and the last one to finish completes the file. If any
// piece does not decode (damaged data, or an index that does not describe
// the data), the entry is decoded again in one stream, which then either
// succeeds or reports what is wrong; the CRC of the whole file decides in
// every case.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/bzip2_pieces.h"
#include "lib/extract_file.h"
#include "lib/failure.h"
#include "platform/os/posix.h"

namespace kx::zip {

// A split entry as its pieces are decoded.
struct SplitEntry {
  Bzip2Index index;
  std::vector<std::uint64_t> offsets;  // where each piece's bytes go
  std::vector<std::uint32_t> crcs;
  std::mutex m;
  bool created = false;
  std::optional<posix::NewFile> file;  // made by the first piece to start
  Result<> opened;                     // whether it could be made
  std::atomic<std::size_t> left{0};
  std::atomic<bool> failed{false};
};

// An index worth decoding in parallel, if the entry has one.
std::unique_ptr<SplitEntry> PlanSplit(const CatalogEntry& e);

// Decodes one piece of a split entry on a worker. The worker that
// finishes the last piece completes the file and gets the entry's result;
// the others get nothing.
std::optional<Result<>> ExtractPiece(const ArchiveFile& archive, const CatalogEntry& e,
                                     const FileTask& t, SplitEntry& s, std::size_t piece,
                                     std::vector<std::uint8_t>& buf, Bzip2Slots& slots);

}  // namespace kx::zip
