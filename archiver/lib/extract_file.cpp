#include "lib/extract_file.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>

namespace kx::zip {
namespace {

const Failure kInvalidData{"damaged: compressed data invalid"};

// Decodes the entry in one stream through libzip into `fd`.
Result<> Decode(::zip* za, const CatalogEntry& e, int fd, std::vector<std::uint8_t>& buf,
                Written& w) {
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

posix::ReplaceOptions TempOptions(const FileTask& t) {
  posix::ReplaceOptions options;
  options.folderFd = t.dirFd;
  options.mode = t.mode;
  options.sync = posix::Sync::None;  // extracted files are not synced one by one
  return options;
}

Result<> Created(const posix::Replacement& file) {
  if (file.created().ok()) return {};
  return Failure{std::string("cannot create a file: ") + std::strerror(file.created().error)};
}

Result<> Written::Append(int fd, const std::uint8_t* p, std::size_t n) {
  crc = libdeflate_crc32(crc, p, n);
  total += n;
  const int err = posix::WriteAll(fd, p, n);
  if (err != 0) return Failure{std::string("write failed: ") + std::strerror(err)};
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
  if (e.record.method != kMethodBzip2) return Decode(za, e, fd, buf, w);
  Bzip2Slots::Slot& slot = slots.Take();
  Result<> result = DecodeBzip2(za, e, fd, slot, w);
  slots.Give(slot);
  return result;
}

Result<> Complete(const CatalogEntry& e, posix::Replacement& file, Result<> decoded,
                  const Written& w) {
  Result<> result = std::move(decoded);
  if (result && (w.total != e.record.size || w.crc != e.record.crc))
    result = Failure{"damaged: CRC or size mismatch"};
  if (!result) {
    file.Abandon();
    return result;
  }
  const struct timespec times[2] = {{e.record.mtime, 0}, {e.record.mtime, 0}};
  ::futimens(file.fd(), times);
  const posix::ReplaceResult placed = file.Commit();
  if (placed.ok()) return {};
  if (placed.step == posix::ReplaceStep::Rename)
    return Failure{std::string("cannot put the file in place: ") + std::strerror(placed.error)};
  return Failure{std::string("write failed: ") + std::strerror(placed.error)};
}

Result<> ExtractOne(::zip* za, const CatalogEntry& e, const FileTask& t,
                    std::vector<std::uint8_t>& buf, Bzip2Slots& slots) {
  posix::Replacement file(t.hostName, TempOptions(t));
  if (auto created = Created(file); !created) return created;
  Written w;
  Result<> decoded = DecodeEntry(za, e, file.fd(), buf, slots, w);
  return Complete(e, file, std::move(decoded), w);
}

}  // namespace kx::zip
