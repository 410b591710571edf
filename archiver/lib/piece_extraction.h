// Extracting and testing an entry written in pieces (bzip2 or deflate), on
// several workers at once.
//
// The entry's index (piece_index.h) says where its pieces lie: the pieces
// are decoded on the pool like entries of their own, each written at its
// place in the temporary file (or, for -t, only checked), and the last one
// to finish completes the entry when the CRC that the pieces' CRCs combine
// into is the entry's. If any piece does not decode (damaged data, or an
// index that does not describe the data) or the CRCs do not agree, the
// entry is decoded again in one stream, which then either succeeds or
// reports what is wrong as for any entry; the CRC of the whole file
// decides in every case.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/extract_file.h"
#include "lib/failure.h"
#include "lib/piece_index.h"
#include "platform/os/posix.h"

namespace kx::zip {

// A split entry as its pieces are decoded.
struct SplitEntry {
  PieceIndex index;
  std::vector<std::uint64_t> offsets;  // where each piece's bytes go
  std::vector<std::uint32_t> crcs;     // the CRC-32 of each piece's bytes
  std::mutex m;
  bool created = false;
  std::optional<posix::NewFile> file;  // made by the first piece to start
  Result<> opened;                     // whether it could be made
  std::atomic<std::size_t> left{0};
  std::atomic<bool> failed{false};
};

// An index worth decoding in parallel, if the entry has one.
std::unique_ptr<SplitEntry> PlanSplit(const CatalogEntry& e);

// The compressed bytes of piece `i`, for ordering the work.
std::uint64_t PieceWeight(const SplitEntry& s, std::size_t i);

// Decodes one piece of a split entry on a worker. The worker that
// finishes the last piece completes the file and gets the entry's result;
// the others get nothing.
std::optional<Result<>> ExtractPiece(const ArchiveFile& archive, const CatalogEntry& e,
                                     const FileTask& t, SplitEntry& s, std::size_t piece,
                                     std::vector<std::uint8_t>& buf, Bzip2Slots& slots);

// Decodes one piece of a split entry and checks it, writing nothing. The
// worker that finishes the last piece gets the entry's result: success
// when the pieces' CRCs combine into the entry's, or else what `whole`
// (testing the entry in one stream) finds.
std::optional<Result<>> TestPiece(const ArchiveFile& archive, const CatalogEntry& e, SplitEntry& s,
                                  std::size_t piece, Bzip2Slots& slots,
                                  const std::function<Result<>()>& whole);

}  // namespace kx::zip
