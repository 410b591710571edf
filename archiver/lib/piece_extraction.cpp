#include "lib/piece_extraction.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/bzip2_pieces.h"

namespace kx::zip {
namespace {

// Reads `n` compressed bytes from byte `first` of the entry's data into
// the start of `raw` (at least `n` long).
bool ReadCompressed(const ArchiveFile& archive, const CatalogEntry& e, std::uint64_t first,
                    std::size_t n, std::vector<std::uint8_t>& raw) {
  const std::uint64_t packed = e.record.compressedSize;
  if (e.dataOffset == 0 || first > packed || n > packed - first) return false;
  return archive.ReadAt(e.dataOffset + first, raw.data(), n);
}

// Cuts a bzip2 piece out of the joined stream as a stream of its own and
// decodes it into `slot.out`.
bool DecodeBzip2Piece(const ArchiveFile& archive, const CatalogEntry& e, const SplitEntry& s,
                      std::size_t i, Bzip2Slots::Slot& slot) {
  const auto& span = s.index.pieces[i];
  const std::uint64_t end = s.index.EndBit(i);
  const std::uint64_t first = span.startBit / 8, last = (end + 7) / 8;
  slot.raw.resize(static_cast<std::size_t>(last - first));
  if (!ReadCompressed(archive, e, first, slot.raw.size(), slot.raw)) return false;
  Bzip2Joiner::PieceStream(slot.raw.data(), span.startBit % 8, end - span.startBit, span.crc,
                           slot.stream);
  slot.out.resize(span.length);
  return slot.decoder.DecodeAll(slot.stream.data(), slot.stream.size(), slot.out.data(),
                                slot.out.size());
}

// Every deflate piece but the last ends with an empty stored block rather
// than a final block. An empty final block with fixed codes (the final
// bit, type 1 and the end-of-block code: ten bits) after it makes the
// piece a complete stream of its own, which libdeflate, the fastest
// inflater, takes whole.
constexpr std::uint8_t kEmptyFinalBlock[] = {0x03, 0x00};

// Inflates a deflate piece, from its byte offset with a fresh history,
// into `out` (room for its length): exactly its length, from exactly its
// bytes.
bool InflatePiece(const ArchiveFile& archive, const CatalogEntry& e, const SplitEntry& s,
                  std::size_t i, Bzip2Slots::Slot& slot, std::uint8_t* out) {
  const auto& span = s.index.pieces[i];
  const std::uint64_t first = span.startBit / 8;
  const auto n = static_cast<std::size_t>(s.index.EndBit(i) / 8 - first);
  const bool last = i + 1 == s.index.pieces.size();
  slot.raw.resize(n + (last ? 0 : sizeof kEmptyFinalBlock));
  if (!ReadCompressed(archive, e, first, n, slot.raw)) return false;
  if (!last) std::copy(std::begin(kEmptyFinalBlock), std::end(kEmptyFinalBlock), &slot.raw[n]);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return false;
  std::size_t in = 0, got = 0;
  const libdeflate_result r = libdeflate_deflate_decompress_ex(d, slot.raw.data(), slot.raw.size(),
                                                               out, span.length, &in, &got);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && in == slot.raw.size() && got == span.length;
}

// Notes the CRC of piece `i`'s bytes; false when, for deflate, it is not
// the one the index gives (a bzip2 piece's stream carries its own CRC,
// which libbz2 checked).
bool CheckCrc(const CatalogEntry& e, SplitEntry& s, std::size_t i, const std::uint8_t* bytes) {
  s.crcs[i] = static_cast<std::uint32_t>(libdeflate_crc32(0, bytes, s.index.pieces[i].length));
  return e.record.method == kMethodBzip2 || s.crcs[i] == s.index.pieces[i].crc;
}

// Decodes piece `i` into `slot.out`; false when it does not decode to its
// length and CRC, and the entry falls back to one stream.
bool DecodePiece(const ArchiveFile& archive, const CatalogEntry& e, SplitEntry& s, std::size_t i,
                 Bzip2Slots::Slot& slot) {
  if (e.record.method == kMethodBzip2) {
    if (!DecodeBzip2Piece(archive, e, s, i, slot)) return false;
  } else {
    slot.out.resize(s.index.pieces[i].length);
    if (!InflatePiece(archive, e, s, i, slot, slot.out.data())) return false;
  }
  return CheckCrc(e, s, i, slot.out.data());
}

// Inflates deflate piece `i` straight into the file's pages, mapped for
// the purpose and unmapped after. Writes to one file from several threads
// queue on the file's lock, under which the kernel also makes each new
// page of the file; pages of a mapping are made side by side. The piece's
// blocks are reserved first, and its pages made writable before it goes
// in, so that a full disk is an error there rather than the signal that a
// write to a mapped page which cannot be had sends. Nothing when the piece
// cannot go in this way, and it is written instead.
std::optional<bool> InflateMapped(const ArchiveFile& archive, const CatalogEntry& e, SplitEntry& s,
                                  std::size_t i, Bzip2Slots::Slot& slot) {
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t from = s.offsets[i] / page * page, skew = s.offsets[i] - from;
  const auto size = static_cast<std::size_t>(skew + s.index.pieces[i].length);
  const int fd = s.file->fd();
  if (::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(size)) != 0)
    return std::nullopt;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(from));
  if (p == MAP_FAILED) return std::nullopt;
  if (::madvise(p, size, MADV_POPULATE_WRITE) != 0) {
    ::munmap(p, size);
    return std::nullopt;
  }
  std::uint8_t* out = static_cast<std::uint8_t*>(p) + skew;
  const bool ok = InflatePiece(archive, e, s, i, slot, out) && CheckCrc(e, s, i, out);
  ::munmap(p, size);
  // The disk writes start now rather than all at the end of the run.
  if (ok) ::sync_file_range(fd, static_cast<off_t>(from), size, SYNC_FILE_RANGE_WRITE);
  return ok;
}

// A deflate entry this large keeps the workers writing into its one file
// for long, and is inflated into mapped pages (1.4 GB: 1.2 s against
// 3.5 s written, when the kernel's free pages are slow to make). Smaller
// ones are written: a write costs the kernel less than a mapped page, and
// it is the faster while the workers also write other files (a board's
// 150 MB of data files among 250 small ones: 0.19 s against 0.42 s
// mapped; 100 MB alone: about the same either way).
constexpr std::uint64_t kMappedSize = 256u << 20;

// Decodes piece `i` and writes it at its place in the file.
bool WritePiece(const ArchiveFile& archive, const CatalogEntry& e, SplitEntry& s, std::size_t i,
                Bzip2Slots::Slot& slot) {
  if (e.record.method == kMethodDeflate && e.record.size >= kMappedSize) {
    if (const std::optional<bool> mapped = InflateMapped(archive, e, s, i, slot)) return *mapped;
  }
  return DecodePiece(archive, e, s, i, slot) &&
         posix::WriteAllAt(s.file->fd(), slot.out.data(), slot.out.size(),
                           static_cast<off_t>(s.offsets[i])) == 0;
}

// The CRC and size of the entry from those of its pieces.
Written Combined(const SplitEntry& s) {
  Written w;
  for (std::size_t i = 0; i < s.crcs.size(); ++i) {
    const auto length = s.index.pieces[i].length;
    w.crc = i == 0 ? s.crcs[i]
                   : static_cast<std::uint32_t>(
                         crc32_combine(w.crc, s.crcs[i], static_cast<z_off_t>(length)));
    w.total += length;
  }
  return w;
}

// Whether the pieces all decoded and make up the entry, its CRC included.
// Otherwise the entry is decoded again in one stream, which then gives
// the reason for a fault, as it would for an entry without pieces.
bool PiecesHold(const CatalogEntry& e, const SplitEntry& s) {
  return !s.failed && Combined(s).crc == e.record.crc;
}

// Completes a split entry once all its pieces are done.
Result<> CompleteSplit(const ArchiveFile& archive, const CatalogEntry& e, SplitEntry& s,
                       std::vector<std::uint8_t>& buf, Bzip2Slots& slots) {
  if (!s.opened) return s.opened;
  if (PiecesHold(e, s)) return Complete(e, *s.file, {}, Combined(s));
  const int fd = s.file->fd();
  Written w;
  Result<> decoded;
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    decoded = ErrnoFailure("write failed: ", errno);
  } else {
    decoded = DecodeEntry(archive, e, fd, buf, slots, w);
  }
  return Complete(e, *s.file, std::move(decoded), w);
}

// Decodes one piece with a lent slot, unless a piece failed already.
void RunPiece(const ArchiveFile& archive, const CatalogEntry& e, SplitEntry& s, std::size_t piece,
              Bzip2Slots& slots, bool write) {
  if (s.failed) return;
  Bzip2Slots::Slot& slot = slots.Take();
  const bool ok =
      (write ? WritePiece(archive, e, s, piece, slot) : DecodePiece(archive, e, s, piece, slot));
  if (!ok) s.failed = true;
  slots.Give(slot);
}

}  // namespace

std::unique_ptr<SplitEntry> PlanSplit(const CatalogEntry& e) {
  const auto& x = e.record.centralExtra;
  const auto method = e.record.method;
  if ((method != kMethodBzip2 && method != kMethodDeflate) || e.encrypted) return nullptr;
  auto s = std::make_unique<SplitEntry>();
  if (!DecodePieceIndex(x.data(), x.size(), method, e.record.size, e.record.compressedSize,
                        s->index) ||
      s->index.pieces.size() < 2) {
    return nullptr;
  }
  std::uint64_t at = 0;
  for (const auto& p : s->index.pieces) {
    s->offsets.push_back(at);
    at += p.length;
  }
  s->crcs.resize(s->index.pieces.size());
  s->left = s->index.pieces.size();
  return s;
}

std::uint64_t PieceWeight(const SplitEntry& s, std::size_t i) {
  return (s.index.EndBit(i) - s.index.pieces[i].startBit) / 8;
}

std::optional<Result<>> ExtractPiece(const ArchiveFile& archive, const CatalogEntry& e,
                                     const FileTask& t, SplitEntry& s, std::size_t piece,
                                     std::vector<std::uint8_t>& buf, Bzip2Slots& slots) {
  bool ready;
  {
    std::lock_guard lock(s.m);
    if (!s.created) {
      s.created = true;
      s.opened = Created(s.file.emplace(t.hostName, TempOptions(t)));
    }
    ready = s.opened.ok();
  }
  if (ready) RunPiece(archive, e, s, piece, slots, true);
  if (s.left.fetch_sub(1) != 1) return std::nullopt;
  return CompleteSplit(archive, e, s, buf, slots);
}

std::optional<Result<>> TestPiece(const ArchiveFile& archive, const CatalogEntry& e, SplitEntry& s,
                                  std::size_t piece, Bzip2Slots& slots,
                                  const std::function<Result<>()>& whole) {
  RunPiece(archive, e, s, piece, slots, false);
  if (s.left.fetch_sub(1) != 1) return std::nullopt;
  if (PiecesHold(e, s)) return Result<>();
  return whole();
}

}  // namespace kx::zip
