#include "lib/extract_file.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kx::zip {
namespace {

const Failure kInvalidData{"damaged: compressed data invalid"};

// Entries up to this size, both ways, are decoded whole by libdeflate,
// which inflates about three times as fast as the zlib behind libzip and
// leaves the CRC to Written alone. A worker's buffer stays within the
// 1 MiB that the stream decoder takes.
constexpr std::uint64_t kWholeMax = 512u << 10;

// Whether DecodeWhole takes the entry.
bool FitsWhole(const CatalogEntry& e) {
  const std::uint64_t packed = e.record.compressedSize, size = e.record.size;
  const bool deflated = e.record.method == kMethodDeflate;
  return !e.encrypted && (deflated || (e.record.method == kMethodStore && packed == size)) &&
         packed <= kWholeMax && size <= kWholeMax;
}

// Reads a deflated or stored entry's data and decodes it in memory (`buf`
// holds the compressed bytes, then the output) into `fd`. False when the
// data does not decode to exactly the entry's size, or not to its CRC, so
// that the stream decoder finds and reports the fault.
bool DecodeWhole(::zip* za, const CatalogEntry& e, int fd, std::vector<std::uint8_t>& buf,
                 Written& w, Result<>& result) {
  const std::uint64_t packed = e.record.compressedSize, size = e.record.size;
  const bool deflated = e.record.method == kMethodDeflate;
  zip_file_t* zf = zip_fopen_index(za, e.index, ZIP_FL_COMPRESSED);
  if (zf == nullptr) return false;
  buf.resize(packed + (deflated ? size : 0) + 1);  // one more: data past the stated size shows
  const zip_int64_t n = zip_fread(zf, buf.data(), packed + 1);
  zip_fclose(zf);
  if (n != static_cast<zip_int64_t>(packed)) return false;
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

// Inflates a larger deflated entry's data, read raw, with zlib into `fd`
// (`buf` holds 512 KiB of input, then 512 KiB of output). libzip would check
// the CRC with zlib's, which adds some 15% to the inflating; Written checks
// it with libdeflate's, at a small part of that. False when the data does not
// inflate cleanly or to the entry's CRC: the caller starts again through
// libzip, whose reason the message then gives.
bool InflateRaw(::zip* za, const CatalogEntry& e, int fd, std::vector<std::uint8_t>& buf,
                Written& w, Result<>& result) {
  if (e.encrypted || e.record.method != kMethodDeflate) return false;
  zip_file_t* zf = zip_fopen_index(za, e.index, ZIP_FL_COMPRESSED);
  if (zf == nullptr) return false;
  constexpr std::size_t kChunk = 512u << 10;
  buf.resize(2 * kChunk);
  z_stream z{};
  bool clean = inflateInit2(&z, -MAX_WBITS) == Z_OK;
  int r = Z_OK;
  while (clean && r != Z_STREAM_END && result) {
    if (z.avail_in == 0) {
      const zip_int64_t n = zip_fread(zf, buf.data(), kChunk);
      clean = n > 0;
      z.next_in = buf.data();
      z.avail_in = static_cast<uInt>(std::max<zip_int64_t>(n, 0));
    }
    z.next_out = buf.data() + kChunk;
    z.avail_out = kChunk;
    r = clean ? inflate(&z, Z_NO_FLUSH) : Z_DATA_ERROR;
    clean = r == Z_OK || r == Z_STREAM_END;
    if (clean) result = w.Append(fd, buf.data() + kChunk, kChunk - z.avail_out);
  }
  // Data after the stream's end is a fault as well.
  clean =
      clean &&
      (!result || (z.avail_in == 0 && zip_fread(zf, buf.data(), 1) == 0 && w.crc == e.record.crc));
  inflateEnd(&z);
  zip_fclose(zf);
  return clean;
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

// Decodes the entry into `fd`: small ones whole, larger deflated ones
// through zlib, and anything else, or an entry either finds a fault in,
// in one stream through libzip, whose reason a failure then gives.
Result<> Decode(::zip* za, const CatalogEntry& e, int fd, std::vector<std::uint8_t>& buf,
                Written& w) {
  if (Result<> fast;
      FitsWhole(e) ? DecodeWhole(za, e, fd, buf, w, fast) : InflateRaw(za, e, fd, buf, w, fast))
    return fast;
  if (w.total > 0 && !StartAgain(fd, w)) return ErrnoFailure("write failed: ", errno);
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (zf == nullptr) return Failure{std::string("cannot read the entry: ") + zip_strerror(za)};
  Result<> result;
  buf.resize(1 << 20);
  for (;;) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      result = Failure{std::string("damaged: ") + zip_file_strerror(zf)};
      break;
    }
    if (n == 0) break;
    result = w.Append(fd, buf.data(), static_cast<std::size_t>(n));
    if (!result) break;
  }
  zip_fclose(zf);
  return result;
}

// Feeds a bzip2 entry's compressed bytes, read through libzip, to a lent
// decoder and writes what it gives to `fd`.
Result<> StreamBzip2(zip_file_t* zf, int fd, Bzip2Slots::Slot& slot, Written& w) {
  slot.raw.resize(1 << 20);
  slot.out.resize(1 << 20);
  if (!slot.decoder.Begin()) return kInvalidData;
  const std::uint8_t* in = slot.raw.data();
  std::size_t have = 0;
  bool eof = false;
  for (;;) {
    if (have == 0 && !eof) {
      const zip_int64_t n = zip_fread(zf, slot.raw.data(), slot.raw.size());
      if (n < 0) return Failure{std::string("damaged: ") + zip_file_strerror(zf)};
      eof = n == 0;
      in = slot.raw.data();
      have = static_cast<std::size_t>(n);
    }
    std::size_t produced = 0;
    const int r = slot.decoder.Step(in, have, slot.out.data(), slot.out.size(), produced);
    Result<> written = w.Append(fd, slot.out.data(), produced);
    if (r == BZ_STREAM_END || !written) return written;
    if (r != BZ_OK || (produced == 0 && have == 0 && eof)) return kInvalidData;
  }
}

// Decodes a bzip2 entry in one stream into `fd`.
Result<> DecodeBzip2(::zip* za, const CatalogEntry& e, int fd, Bzip2Slots::Slot& slot, Written& w) {
  zip_file_t* zf = zip_fopen_index(za, e.index, ZIP_FL_COMPRESSED);
  if (zf == nullptr) return Failure{std::string("cannot read the entry: ") + zip_strerror(za)};
  Result<> result = StreamBzip2(zf, fd, slot, w);
  zip_fclose(zf);
  return result;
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

Result<> DecodeEntry(::zip* za, const CatalogEntry& e, int fd, std::vector<std::uint8_t>& buf,
                     Bzip2Slots& slots, Written& w) {
  w.limit = e.record.size;
  if (e.record.method != kMethodBzip2) return Decode(za, e, fd, buf, w);
  Bzip2Slots::Slot& slot = slots.Take();
  Result<> result = DecodeBzip2(za, e, fd, slot, w);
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

Result<> ExtractOne(::zip* za, const CatalogEntry& e, const FileTask& t,
                    std::vector<std::uint8_t>& buf, Bzip2Slots& slots,
                    std::unique_ptr<posix::NewFile>& file) {
  file = std::make_unique<posix::NewFile>(t.hostName, TempOptions(t));
  if (auto created = Created(*file); !created) return created;
  Written w;
  Result<> decoded = DecodeEntry(za, e, file->fd(), buf, slots, w);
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
