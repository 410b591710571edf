#include "lib/piece_extraction.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace kx::zip {
namespace {

// Reads the compressed bytes from `first` into `raw` (sized already).
bool ReadCompressed(const ArchiveFile& archive, const CatalogEntry& e, std::uint64_t first,
                    std::vector<std::uint8_t>& raw) {
  const std::uint64_t packed = e.record.compressedSize;
  if (e.dataOffset == 0 || first > packed || raw.size() > packed - first) return false;
  return archive.ReadAt(e.dataOffset + first, raw.data(), raw.size());
}

// Decodes piece `i` of a split entry into its place; false when it does
// not decode or cannot be written, and the entry falls back to one stream.
bool DecodePiece(const ArchiveFile& archive, const CatalogEntry& e, SplitEntry& s, std::size_t i,
                 Bzip2Slots::Slot& slot) {
  const auto& span = s.index.pieces[i];
  const std::uint64_t end = s.index.EndBit(i);
  const std::uint64_t first = span.startBit / 8, last = (end + 7) / 8;
  slot.raw.resize(static_cast<std::size_t>(last - first));
  if (!ReadCompressed(archive, e, first, slot.raw)) return false;
  Bzip2Joiner::PieceStream(slot.raw.data(), span.startBit % 8, end - span.startBit, span.crc,
                           slot.stream);
  slot.out.resize(span.length);
  if (!slot.decoder.DecodeAll(slot.stream.data(), slot.stream.size(), slot.out.data(),
                              slot.out.size()))
    return false;
  s.crcs[i] = libdeflate_crc32(0, slot.out.data(), slot.out.size());
  return posix::WriteAllAt(s.file->fd(), slot.out.data(), slot.out.size(),
                           static_cast<off_t>(s.offsets[i])) == 0;
}

// Completes a split entry once all its pieces are done.
Result<> CompleteSplit(const ArchiveFile& archive, const CatalogEntry& e, SplitEntry& s,
                       std::vector<std::uint8_t>& buf, Bzip2Slots& slots) {
  if (!s.opened) return s.opened;
  const int fd = s.file->fd();
  Written w;
  Result<> decoded;
  if (s.failed) {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      decoded = ErrnoFailure("write failed: ", errno);
    } else {
      decoded = DecodeEntry(archive, e, fd, buf, slots, w);
    }
  } else {
    for (std::size_t i = 0; i < s.crcs.size(); ++i) {
      const auto length = s.index.pieces[i].length;
      w.crc = i == 0 ? s.crcs[i]
                     : static_cast<std::uint32_t>(
                           crc32_combine(w.crc, s.crcs[i], static_cast<z_off_t>(length)));
      w.total += length;
    }
  }
  return Complete(e, *s.file, std::move(decoded), w);
}

}  // namespace

std::unique_ptr<SplitEntry> PlanSplit(const CatalogEntry& e) {
  const auto& x = e.record.centralExtra;
  if (e.record.method != kMethodBzip2) return nullptr;
  auto s = std::make_unique<SplitEntry>();
  if (!DecodeBzip2Index(x.data(), x.size(), e.record.size, e.record.compressedSize, s->index) ||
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
  if (ready && !s.failed) {
    Bzip2Slots::Slot& slot = slots.Take();
    if (!DecodePiece(archive, e, s, piece, slot)) s.failed = true;
    slots.Give(slot);
  }
  if (s.left.fetch_sub(1) != 1) return std::nullopt;
  return CompleteSplit(archive, e, s, buf, slots);
}

}  // namespace kx::zip
