#include "lib/extract_file.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace kx::zip {
namespace {

const Failure kInvalidData{"damaged: compressed data invalid"};
const Failure kCrcError{"damaged: CRC error"};
const Failure kShortData{"damaged: the compressed data ends early"};

// Entries up to this size, both ways, are decoded whole by libdeflate,
// which inflates about three times as fast as zlib and leaves the CRC to
// Written alone. A worker's buffer stays within the 1 MiB that the stream
// decoder takes.
constexpr std::uint64_t kWholeMax = 512u << 10;
constexpr std::size_t kChunk = 512u << 10;

// Whether DecodeWhole takes the entry.
bool FitsWhole(const CatalogEntry& e) {
  const std::uint64_t packed = e.record.compressedSize, size = e.record.size;
  const bool deflated = e.record.method == kMethodDeflate;
  return (deflated || (e.record.method == kMethodStore && packed == size)) && packed <= kWholeMax &&
         size <= kWholeMax;
}

// The entry's compressed bytes from `from` on, read in chunks of at most
// `n` bytes.
struct PackedReader {
  const ArchiveFile& archive;
  const CatalogEntry& e;
  std::uint64_t done = 0;
  std::uint64_t Left() const { return e.record.compressedSize - done; }
  // The next chunk into `p`: its length (0 at the end), or none on a read
  // error.
  std::optional<std::size_t> Next(std::uint8_t* p, std::size_t n) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, Left()));
    if (!archive.ReadAt(e.dataOffset + done, p, want)) return std::nullopt;
    done += want;
    return want;
  }
};

// Reads a deflated or stored entry's data and decodes it in memory (`buf`
// holds the compressed bytes, then the output) into `fd`. False when the
// data does not decode to exactly the entry's size, or not to its CRC, so
// that the stream decoder finds and reports the fault.
bool DecodeWhole(const ArchiveFile& archive, const CatalogEntry& e, int fd,
                 std::vector<std::uint8_t>& buf, Written& w, Result<>& result) {
  const auto packed = static_cast<std::size_t>(e.record.compressedSize);
  const auto size = static_cast<std::size_t>(e.record.size);
  const bool deflated = e.record.method == kMethodDeflate;
  buf.resize(packed + (deflated ? size : 0));
  if (!archive.ReadAt(e.dataOffset, buf.data(), packed)) return false;
  const std::uint8_t* out = buf.data();
  if (deflated) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (d == nullptr) return false;
    std::size_t in = 0, got = 0;
    const libdeflate_result r = libdeflate_deflate_decompress_ex(
        d, buf.data(), packed, buf.data() + packed, size, &in, &got);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS || in != packed || got != size) return false;
    out = buf.data() + packed;
  }
  result = w.Append(fd, out, size);
  return !result || w.crc == e.record.crc;
}

// Inflates a deflated entry's data in one stream with zlib into `fd`
// (`buf` holds 512 KiB of input, then 512 KiB of output); Written checks
// the CRC with libdeflate's, at a small part of zlib's cost. As other
// readers take them, no data at all is an empty file, and bytes after the
// stream's end are passed over.
Result<> Inflate(PackedReader& in, int fd, std::vector<std::uint8_t>& buf, Written& w) {
  if (in.Left() == 0) return {};  // no data: an empty file
  buf.resize(2 * kChunk);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Failure{"out of memory"};
  Result<> result;
  for (int r = Z_OK; result && r != Z_STREAM_END;) {
    if (z.avail_in == 0) {
      const std::optional<std::size_t> n = in.Next(buf.data(), kChunk);
      if (!n) result = Failure{"damaged: the data cannot be read"};
      if (n == 0u) result = kShortData;
      z.next_in = buf.data();
      z.avail_in = static_cast<uInt>(n.value_or(0));
      if (!result) break;
    }
    z.next_out = buf.data() + kChunk;
    z.avail_out = kChunk;
    r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) result = kInvalidData;
    if (result) result = w.Append(fd, buf.data() + kChunk, kChunk - z.avail_out);
  }
  // Bytes after the stream's end, within the entry's data, are left unread.
  inflateEnd(&z);
  return result;
}

// Copies a stored entry's data into `fd`.
Result<> Copy(PackedReader& in, int fd, std::vector<std::uint8_t>& buf, Written& w) {
  buf.resize(2 * kChunk);
  for (;;) {
    const std::optional<std::size_t> n = in.Next(buf.data(), buf.size());
    if (!n) return Failure{"damaged: the data cannot be read"};
    if (*n == 0) return {};
    if (auto written = w.Append(fd, buf.data(), *n); !written) return written;
  }
}

// Empties `fd` (a file; anything else, such as the null device of a
// test, has kept nothing) and `w`, for the entry to be decoded again.
bool StartAgain(int fd, Written& w) {
  w.crc = 0;
  w.total = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return !S_ISREG(st.st_mode) || (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0);
}

// Decodes the entry into `fd`: small ones whole, or, for larger ones and
// any a fault is found in, in one stream, whose reason a failure gives
// (the CRC is checked here, so that "CRC error" names data that decodes
// but is not what was stored).
Result<> Decode(const ArchiveFile& archive, const CatalogEntry& e, int fd,
                std::vector<std::uint8_t>& buf, Written& w) {
  if (Result<> fast; FitsWhole(e) && DecodeWhole(archive, e, fd, buf, w, fast)) return fast;
  if (w.total > 0 && !StartAgain(fd, w)) return ErrnoFailure("write failed: ", errno);
  PackedReader in{archive, e};
  Result<> result;
  if (e.record.method == kMethodDeflate)
    result = Inflate(in, fd, buf, w);
  else if (e.record.method == kMethodStore)
    result = Copy(in, fd, buf, w);
  else
    return Failure{"cannot read the entry: compression method " + std::to_string(e.record.method) +
                   " is not supported"};
  if (result && w.crc != e.record.crc) return kCrcError;
  return result;
}

// Feeds a bzip2 entry's compressed bytes to a lent decoder and writes what
// it gives to `fd`.
Result<> StreamBzip2(PackedReader& in, int fd, Bzip2Slots::Slot& slot, Written& w) {
  slot.raw.resize(1 << 20);
  slot.out.resize(1 << 20);
  if (!slot.decoder.Begin()) return kInvalidData;
  const std::uint8_t* next = slot.raw.data();
  std::size_t have = 0;
  bool eof = false;
  for (;;) {
    if (have == 0 && !eof) {
      const std::optional<std::size_t> n = in.Next(slot.raw.data(), slot.raw.size());
      if (!n) return Failure{"damaged: the data cannot be read"};
      eof = *n == 0;
      next = slot.raw.data();
      have = *n;
    }
    std::size_t produced = 0;
    const int r = slot.decoder.Step(next, have, slot.out.data(), slot.out.size(), produced);
    Result<> written = w.Append(fd, slot.out.data(), produced);
    if (r == BZ_STREAM_END || !written) return written;
    if (r != BZ_OK || (produced == 0 && have == 0 && eof)) return kInvalidData;
  }
}

}  // namespace

posix::NewFileOptions TempOptions(const FileTask& t) {
  // pkunzip never changes its umask: read once, it spares the fchmod of
  // every file whose mode the creation gives already.
  static const mode_t umask = posix::CurrentUmask();
  return {.folderFd = t.dirFd,
          .mode = t.mode,
          .owner = t.owner,
          .replaces = t.replaces,
          .umask = umask};
}

Result<> Created(const posix::NewFile& file) {
  if (file.created().ok()) return {};
  return ErrnoFailure("cannot create a file: ", file.created().error);
}

Result<> Written::Append(int fd, const std::uint8_t* p, std::size_t n) {
  if (n > limit - total)
    return Failure{"damaged: more data than the " + std::to_string(limit) +
                   " bytes its header declares"};
  crc = libdeflate_crc32(crc, p, n);
  total += n;
  const int err = posix::WriteAll(fd, p, n);
  if (err != 0) return ErrnoFailure("write failed: ", err);
  return {};
}

Bzip2Slots::Slot& Bzip2Slots::Take() {
  available_.acquire();
  std::lock_guard lock(m_);
  if (idle_.empty()) return *made_.emplace_back(std::make_unique<Slot>());
  Slot& slot = *idle_.back();
  idle_.pop_back();
  return slot;
}

void Bzip2Slots::Give(Slot& slot) {
  {
    std::lock_guard lock(m_);
    idle_.push_back(&slot);
  }
  available_.release();
}

Result<> DecodeEntry(const ArchiveFile& archive, const CatalogEntry& e, int fd,
                     std::vector<std::uint8_t>& buf, Bzip2Slots& slots, Written& w) {
  w.limit = e.record.size;
  if (e.encrypted) return Failure{"skipped: encrypted entries are not supported"};
  if (e.dataOffset == 0)
    return Failure{"damaged: its local header is missing or names another entry"};
  if (e.record.method != kMethodBzip2) return Decode(archive, e, fd, buf, w);
  Bzip2Slots::Slot& slot = slots.Take();
  PackedReader in{archive, e};
  Result<> result = StreamBzip2(in, fd, slot, w);
  slots.Give(slot);
  return result;
}

Result<> Finish(const CatalogEntry& e, posix::NewFile& file, Result<> decoded, const Written& w) {
  Result<> result = std::move(decoded);
  if (result && (w.total != e.record.size || w.crc != e.record.crc))
    result = Failure{"damaged: CRC or size mismatch"};
  if (!result) {
    file.Abandon();
    return result;
  }
  const struct timespec times[2] = {{e.record.mtime, 0}, {e.record.mtime, 0}};
  ::futimens(file.fd(), times);
  file.Finish();
  return {};
}

Result<> Place(posix::NewFile& file, posix::Fd* keepReplaced) {
  const posix::ReplaceResult placed = file.Commit(keepReplaced);
  if (placed.ok()) return {};
  if (placed.step == posix::ReplaceStep::Rename)
    return ErrnoFailure("cannot put the file in place: ", placed.error);
  return ErrnoFailure("write failed: ", placed.error);
}

Result<> Complete(const CatalogEntry& e, posix::NewFile& file, Result<> decoded, const Written& w) {
  if (auto finished = Finish(e, file, std::move(decoded), w); !finished) return finished;
  return Place(file);
}

Result<> ExtractOne(const ArchiveFile& archive, const CatalogEntry& e, const FileTask& t,
                    std::vector<std::uint8_t>& buf, Bzip2Slots& slots,
                    std::unique_ptr<posix::NewFile>& file) {
  file = std::make_unique<posix::NewFile>(t.hostName, TempOptions(t));
  if (auto created = Created(*file); !created) return created;
  Written w;
  Result<> decoded = DecodeEntry(archive, e, file->fd(), buf, slots, w);
  return Finish(e, *file, std::move(decoded), w);
}

void FolderNamer::Hand(std::unique_ptr<posix::NewFile> file, std::unique_ptr<Failure>& outcome) {
  std::unique_lock lock(m_);
  // Past the bound, wait while another worker names; when nobody does,
  // this one takes the naming over.
  room_.wait(lock, [&] { return waiting_.size() < kWaitingMax || !naming_; });
  waiting_.push_back({std::move(file), &outcome});
  std::vector<Waiting> taken;
  std::vector<posix::Fd> replaced;
  while (!naming_ && !waiting_.empty()) {
    naming_ = true;
    taken.swap(waiting_);
    room_.notify_all();
    lock.unlock();
    for (Waiting& w : taken) {
      posix::Fd held;
      const Result<> placed = Place(*w.file, &held);
      if (!placed) *w.outcome = std::make_unique<Failure>(placed.failure());
      w.file.reset();
      if (held) replaced.push_back(std::move(held));
    }
    taken.clear();
    lock.lock();
    naming_ = false;
    room_.notify_all();
    lock.unlock();
    // The replaced files' blocks are freed here, while another worker may
    // name the folder's next files already.
    replaced.clear();
    lock.lock();
  }
}

}  // namespace kx::zip
