#include "lib/archive_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "lib/bzip2_pieces.h"
#include "lib/compression_pipeline.h"
#include "platform/posix.h"

namespace kx::zip {
namespace {

std::string Errno(int err) { return std::strerror(err); }

// Buffered sequential output that knows its offset, with patching of bytes
// already written.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
  std::uint64_t Offset() const { return offset_ + buf_.size(); }
  Result<> Write(const std::uint8_t* p, std::size_t n) {
    if (buf_.size() + n > kBuffer) {
      if (auto flushed = Flush(); !flushed) return flushed;
    }
    if (n < kBuffer) {
      buf_.insert(buf_.end(), p, p + n);
      return {};
    }
    if (auto written = WriteAll(p, n); !written) return written;
    offset_ += n;
    return {};
  }
  Result<> Write(const std::vector<std::uint8_t>& v) { return Write(v.data(), v.size()); }
  Result<> Flush() {
    if (auto written = WriteAll(buf_.data(), buf_.size()); !written) return written;
    offset_ += buf_.size();
    buf_.clear();
    // Start the disk writes now, so that the fsync before the rename has
    // little left to wait for.
    if (offset_ - synced_ >= kWriteback) {
      ::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(offset_ - synced_),
                        SYNC_FILE_RANGE_WRITE);
      synced_ = offset_;
    }
    return {};
  }
  Result<> Patch(std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
    if (auto flushed = Flush(); !flushed) return flushed;
    return Checked(posix::WriteAllAt(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)));
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  static constexpr std::uint64_t kWriteback = 1u << 20;
  static Result<> Checked(int err) {
    if (err != 0) return Failure{"write failed: " + Errno(err)};
    return {};
  }
  Result<> WriteAll(const std::uint8_t* p, std::size_t n) {
    return Checked(posix::WriteAll(fd_, p, n));
  }
  int fd_;
  std::uint64_t offset_ = 0, synced_ = 0;
  std::vector<std::uint8_t> buf_;
};

// What writing one archive keeps from entry to entry.
struct Writer {
  Writer(int fd, const std::vector<PlannedEntry>& plan, const ArchiveHandle* oldArchive,
         const WriteOptions& options)
      : out(fd), pipeline(plan, options), old(oldArchive) {
    records.reserve(plan.size());
  }
  Output out;
  Pipeline pipeline;
  const ArchiveHandle* old;
  std::vector<EntryRecord> records;
  std::vector<std::uint8_t> copyBuffer, joinBuffer;
  std::size_t files = 0;  // new files written so far
};

// Copies an old entry's compressed bytes unchanged.
Result<> CopyOld(Output& out, const ArchiveHandle& old, const CatalogEntry& e,
                 std::vector<std::uint8_t>& buf) {
  zip_file_t* f = zip_fopen_index(old.get(), e.index, ZIP_FL_COMPRESSED);
  if (f == nullptr)
    return Failure{e.record.name + ": cannot read the old entry: " + zip_strerror(old.get())};
  buf.resize(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      const std::string why = zip_file_strerror(f);
      zip_fclose(f);
      return Failure{e.record.name + ": cannot read the old entry: " + why};
    }
    if (n == 0) break;
    if (auto written = out.Write(buf.data(), static_cast<std::size_t>(n)); !written) {
      zip_fclose(f);
      return written;
    }
    total += static_cast<std::uint64_t>(n);
  }
  zip_fclose(f);
  if (total != e.record.compressedSize)
    return Failure{e.record.name + ": the old entry is damaged"};
  return {};
}

// An entry of the old archive, kept as it is under its (new) name.
Result<> WriteKept(Writer& w, const PlannedEntry& p) {
  EntryRecord rec = p.old.record;
  rec.name = p.name;
  rec.localOffset = w.out.Offset();
  rec.zip64Local = rec.size >= kZip64LocalThreshold || rec.compressedSize >= kZip64LocalThreshold;
  if (auto written = w.out.Write(LocalHeader(rec)); !written) return written;
  if (auto copied = CopyOld(w.out, *w.old, p.old, w.copyBuffer); !copied) return copied;
  w.records.push_back(std::move(rec));
  return {};
}

// The bzip2 streams of an entry's pieces, joined into one as they come,
// and the index of where each piece lies.
struct Bzip2Join {
  Bzip2Joiner joiner;
  Bzip2Index index;
};

// Writes one piece's bytes; a bzip2 piece of several joins the others.
Result<> WritePieceData(Writer& w, const CompressedPiece& r, const PieceTask& task, Bzip2Join& join,
                        EntryRecord& rec) {
  if (!r.bzip2 || task.single) return w.out.Write(r.data);
  w.joinBuffer.clear();
  const std::uint64_t start = join.joiner.Append(r.data.data(), r.bz, w.joinBuffer);
  join.index.pieces.push_back({start, static_cast<std::uint32_t>(r.length), r.bz.crc});
  if (task.last) {
    join.index.endBit = join.joiner.Bits();
    join.joiner.Finish(w.joinBuffer);
    rec.centralExtra = EncodeBzip2Index(join.index);
  }
  return w.out.Write(w.joinBuffer);
}

// The CRC and sizes of an entry written in pieces, once they are known.
Result<> PatchSizes(Output& out, const EntryRecord& rec) {
  const SizePatch at = LocalSizesOffset(rec);
  std::vector<std::uint8_t> crcBytes;
  Put32(crcBytes, rec.crc);
  if (auto patched = out.Patch(rec.localOffset + at.crcOffset, crcBytes); !patched) return patched;
  return out.Patch(rec.localOffset + at.sizesOffset, PatchedSizes(rec));
}

// A new file: its local header, then its pieces as the workers finish them.
Result<> WriteFile(Writer& w, const PlannedEntry& p) {
  EntryRecord rec;
  rec.name = p.name;
  rec.mtime = p.mtime;
  rec.dosTime = DosDateTime(p.mtime);
  rec.localOffset = w.out.Offset();
  rec.size = p.size;
  rec.zip64Local = p.size >= kZip64LocalThreshold;
  std::uint32_t crc = 0;
  std::uint64_t dataStart = 0;
  Bzip2Join join;
  bool single = true;
  const std::size_t firstTask = w.pipeline.FirstTask(w.files++);
  for (std::size_t t = firstTask;; ++t) {
    const CompressedPiece r = w.pipeline.Take(t);
    const PieceTask& task = w.pipeline.TaskAt(t);
    if (!r.status) return Failure{p.shownPath + ": " + r.status.failure().reason};
    const bool first = t == firstTask;
    crc =
        first
            ? r.crc
            : static_cast<std::uint32_t>(crc32_combine(crc, r.crc, static_cast<z_off_t>(r.length)));
    if (first) {
      rec.method = r.stored ? kMethodStore : r.bzip2 ? kMethodBzip2 : kMethodDeflate;
      if (task.single) {
        rec.crc = r.crc;
        rec.compressedSize = r.data.size();
      }
      if (auto written = w.out.Write(LocalHeader(rec)); !written) return written;
      dataStart = w.out.Offset();
    }
    if (auto written = WritePieceData(w, r, task, join, rec); !written) return written;
    single = task.single;
    if (task.last) break;
  }
  rec.crc = crc;
  rec.compressedSize = w.out.Offset() - dataStart;
  if (!single) {
    if (auto patched = PatchSizes(w.out, rec); !patched) return patched;
  }
  if (!rec.zip64Local && (rec.compressedSize >= kMax32 || rec.size >= kMax32))
    return Failure{p.shownPath + ": file grew past 4 GiB while it was read"};
  w.records.push_back(std::move(rec));
  return {};
}

// The central directory and the end records.
Result<> WriteCentral(Writer& w) {
  const std::uint64_t cdOffset = w.out.Offset();
  std::vector<std::uint8_t> cd;
  for (const auto& r : w.records) {
    AppendCentralEntry(cd, r);
    if (cd.size() >= (1 << 20)) {
      if (auto written = w.out.Write(cd); !written) return written;
      cd.clear();
    }
  }
  if (auto written = w.out.Write(cd); !written) return written;
  const std::uint64_t cdSize = w.out.Offset() - cdOffset;
  if (auto written = w.out.Write(EndRecords(w.records.size(), cdOffset, cdSize)); !written)
    return written;
  return w.out.Flush();
}

}  // namespace

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<> WriteArchive(int fd, const std::vector<PlannedEntry>& plan, const ArchiveHandle* old,
                      const WriteOptions& options) {
  Writer w(fd, plan, old, options);
  for (const auto& p : plan) {
    if (auto written = p.fromOld ? WriteKept(w, p) : WriteFile(w, p); !written) return written;
  }
  return WriteCentral(w);
}

Result<> ReplaceAtomically(const std::string& target,
                           const std::function<Result<>(int fd)>& write) {
  posix::ReplaceOptions options;
  options.sync = posix::Sync::FileAndFolder;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) options.mode = st.st_mode & 07777;
  posix::Replacement temp(target, options);
  if (!temp.created().ok())
    return Failure{"cannot create a temporary file: " + Errno(temp.created().error)};
  if (auto written = write(temp.fd()); !written) return written;  // the temporary goes
  const posix::ReplaceResult placed = temp.Commit();
  if (placed.ok()) return {};
  if (placed.step == posix::ReplaceStep::Rename)
    return Failure{"cannot replace the archive: " + Errno(placed.error)};
  return Failure{"write failed: " + Errno(placed.error)};
}

}  // namespace kx::zip
