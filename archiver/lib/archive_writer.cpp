#include "lib/archive_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "lib/bzip2_pieces.h"
#include "lib/compression_pipeline.h"
#include "lib/entry_names.h"
#include "lib/last_good.h"
#include "platform/os/dos.h"
#include "platform/os/posix.h"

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
  // Drops everything from `at` on (an entry being written again).
  Result<> Rewind(std::uint64_t at) {
    if (at >= offset_) {
      buf_.resize(at - offset_);
      return {};
    }
    buf_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(at)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0)
      return ErrnoFailure("write failed: ", errno);
    offset_ = at;
    synced_ = std::min(synced_, at);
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
    if (err != 0) return ErrnoFailure("write failed: ", err);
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
         const WriteOptions& o, WriteReport& r)
      : out(fd), pipeline(plan, o), old(oldArchive), options(o), report(r) {
    records.reserve(plan.size());
  }
  Output out;
  Pipeline pipeline;
  const ArchiveHandle* old;
  const WriteOptions& options;
  WriteReport& report;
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

// An entry of an earlier archive (the old one, unless given), kept as it is.
Result<> WriteKept(Writer& w, const CatalogEntry& e, const ArchiveHandle* from = nullptr) {
  EntryRecord rec = e.record;
  rec.localOffset = w.out.Offset();
  rec.zip64Local = rec.size >= kZip64LocalThreshold || rec.compressedSize >= kZip64LocalThreshold;
  if (auto written = w.out.Write(LocalHeader(rec)); !written) return written;
  if (auto copied = CopyOld(w.out, from ? *from : *w.old, e, w.copyBuffer); !copied) return copied;
  w.records.push_back(std::move(rec));
  return {};
}

// The pieces of an entry as they are written: bzip2 streams joined into
// one as they come, and the index of where each piece lies.
struct PieceJoin {
  Bzip2Joiner joiner;
  PieceIndex index;
};

// Adds an entry's piece index to its central record. Without room beside
// the other fields the entry goes without it and is decoded in one stream.
void AddIndex(const PieceIndex& index, EntryRecord& rec) {
  const std::vector<std::uint8_t> field = EncodePieceIndex(index);
  if (rec.centralExtra.size() + field.size() <= kMax16 - 64)
    rec.centralExtra.insert(rec.centralExtra.end(), field.begin(), field.end());
}

// Writes one piece's bytes (`at`: where the entry's data begins). A bzip2
// piece of several joins the others; the pieces of a deflate entry are
// byte-aligned and independent already, and only noted in the index.
Result<> WritePieceData(Writer& w, const CompressedPiece& r, const PieceTask& task, PieceJoin& join,
                        EntryRecord& rec, std::uint64_t at) {
  if (task.single || r.stored) return w.out.Write(r.data);
  const auto length = static_cast<std::uint32_t>(r.length);
  if (!r.bzip2) {
    join.index.pieces.push_back({(w.out.Offset() - at) * 8, length, r.crc});
    if (auto written = w.out.Write(r.data); !written) return written;
    if (task.last) {
      join.index.endBit = (w.out.Offset() - at) * 8;
      AddIndex(join.index, rec);
    }
    return {};
  }
  w.joinBuffer.clear();
  const std::uint64_t start = join.joiner.Append(r.data.data(), r.bz, w.joinBuffer);
  join.index.pieces.push_back({start, length, r.bz.crc});
  if (task.last) {
    join.index.endBit = join.joiner.Bits();
    join.joiner.Finish(w.joinBuffer);
    AddIndex(join.index, rec);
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

// The record of a new file before its data: its stored name, times and
// mode.
EntryRecord NewRecord(const PlannedEntry& p, std::uint64_t offset) {
  EntryRecord rec;
  StoredName stored = EncodeName(p.name);
  rec.name = std::move(stored.name);
  rec.utf8 = stored.utf8;
  rec.centralExtra = std::move(stored.extra);
  rec.sharedExtra = std::move(stored.unicode);
  rec.mtime = TimestampTime(p.mtime);
  rec.dosTime = DosDateTime(p.mtime);
  rec.madeBy = kHostUnix;
  rec.attributes = static_cast<std::uint32_t>(p.mode & 0xFFFF) << 16 | kDosArchiveAttribute;
  rec.owner = p.owner;
  rec.localOffset = offset;
  rec.size = p.size;
  rec.zip64Local = p.size >= kZip64LocalThreshold;
  return rec;
}

// How one reading of a new file went.
enum class Reading {
  Stored,           // as it was found
  StoredAsChanged,  // it changed while it was read again: stored as read
  Changed,          // it changed: nothing written, to be read again
  Gone,             // it no longer exists: nothing written
  Failed,           // it could not be read: nothing written
  NotSmaller,       // compressed in pieces, it came out no smaller: to be stored
};
struct ReadingResult {
  Reading how = Reading::Stored;
  std::string why;  // when Failed
};

bool Writing(Reading how) { return how == Reading::Stored || how == Reading::StoredAsChanged; }

// What a piece says about the reading of its file so far.
ReadingResult Judge(const CompressedPiece& r, const ReadingResult& sofar) {
  if (!r.status) return {Reading::Failed, r.status.failure().reason};
  if (r.state == PieceState::Gone) return {Reading::Gone, {}};
  if (r.state == PieceState::Changed)
    return {r.dropped ? Reading::Changed : Reading::StoredAsChanged, {}};
  return sofar;
}

// A new file's entry as its pieces are written.
struct EntryProgress {
  EntryRecord rec;
  std::uint32_t crc = 0;
  std::uint64_t dataStart = 0, size = 0;
  PieceJoin join;
  bool started = false, single = true;
};

// Writes a piece: the local header before the first.
Result<> AppendPiece(Writer& w, EntryProgress& e, const CompressedPiece& r, const PieceTask& task) {
  const auto length = static_cast<z_off_t>(r.length);
  e.crc = e.started ? static_cast<std::uint32_t>(crc32_combine(e.crc, r.crc, length)) : r.crc;
  if (!e.started) {
    e.rec.method = r.stored ? kMethodStore : r.bzip2 ? kMethodBzip2 : kMethodDeflate;
    if (task.single) {
      e.rec.crc = r.crc;
      e.rec.compressedSize = r.data.size();
      e.rec.size = r.length;
    }
    if (auto written = w.out.Write(LocalHeader(e.rec)); !written) return written;
    e.dataStart = w.out.Offset();
    e.started = true;
  }
  e.size += r.length;
  e.single = task.single;
  return WritePieceData(w, r, task, e.join, e.rec, e.dataStart);
}

// One reading of a new file, from the pipeline's tasks starting at
// `firstTask`: its local header, then its pieces as the workers finish
// them. Once a piece shows that the file cannot be stored as read, the
// rest of its pieces are taken and dropped. The failure is a write
// failure.
Result<ReadingResult> WriteReading(Writer& w, Pipeline& pipeline, std::size_t firstTask,
                                   const PlannedEntry& p) {
  EntryProgress e;
  e.rec = NewRecord(p, w.out.Offset());
  ReadingResult result;
  for (std::size_t t = firstTask;; ++t) {
    const CompressedPiece r = pipeline.Take(t);
    const PieceTask& task = pipeline.TaskAt(t);
    if (Writing(result.how)) result = Judge(r, result);
    if (Writing(result.how)) {
      if (auto written = AppendPiece(w, e, r, task); !written) return written.failure();
    }
    if (task.last) break;
  }
  if (!Writing(result.how)) return result;
  e.rec.crc = e.crc;
  e.rec.size = e.size;
  e.rec.compressedSize = w.out.Offset() - e.dataStart;
  if (!e.single) {
    if (auto patched = PatchSizes(w.out, e.rec); !patched) return patched.failure();
  }
  if (e.rec.method != kMethodStore && e.rec.compressedSize >= e.rec.size)
    return ReadingResult{Reading::NotSmaller, {}};
  if (!e.rec.zip64Local && (e.rec.compressedSize >= kMax32 || e.rec.size >= kMax32))
    return Failure{p.shownPath + ": file grew past 4 GiB while it was read"};
  w.records.push_back(std::move(e.rec));
  return result;
}

// One reading of a new file (WriteReading), and when its pieces came out
// no smaller than its bytes, the file read once more and stored, as other
// ZIP tools store such an entry. (A single piece is stored by the worker
// that compresses it.)
Result<ReadingResult> WriteSmallest(Writer& w, Pipeline& pipeline, std::size_t firstTask,
                                    const PlannedEntry& p, int attempt) {
  const std::uint64_t start = w.out.Offset();
  auto first = WriteReading(w, pipeline, firstTask, p);
  if (!first || first->how != Reading::NotSmaller) return first;
  if (auto rewound = w.out.Rewind(start); !rewound) return rewound.failure();
  WriteOptions stored = w.options;
  stored.level = 0;
  stored.smallFileLevel = -1;
  stored.bzip2 = false;
  const std::vector<PlannedEntry> one{p};
  Pipeline again(one, stored, attempt);
  return WriteReading(w, again, again.FirstTask(0), p);
}

// The problem line of a file that could not be read and whose earlier copy
// is stored instead.
std::string KeptLine(const PlannedEntry& p, const ReadingResult& why, const CatalogEntry& kept) {
  return p.shownPath + ": " + why.why + "; kept its last good copy, dated " + EntryTimeText(kept);
}

// A file not stored: named in the report, and the entry it was to replace
// kept. A file that could not be read and replaced no entry keeps its last
// good copy, when there is one.
Result<> PassOver(Writer& w, const PlannedEntry& p, const ReadingResult& why) {
  if (why.how == Reading::Gone) {
    w.report.notes.push_back(p.shownPath + ": no longer exists, passed over");
  } else if (p.replaces) {
    w.report.problems.push_back(KeptLine(p, why, p.old));
  } else if (const CatalogEntry* last =
                 w.options.lastGood ? w.options.lastGood->Find(p.name) : nullptr) {
    w.report.problems.push_back(KeptLine(p, why, *last));
    ++w.report.leftOut;
    return WriteKept(w, *last, &w.options.lastGood->Handle());
  } else {
    w.report.problems.push_back(p.shownPath + ": " + why.why + "; not stored");
  }
  if (!p.replaces) {
    ++w.report.leftOut;
    return {};
  }
  ++w.report.keptOld;
  return WriteKept(w, p.old);
}

// A file that changed while it was read, read again from its state now.
Result<> WriteAgain(Writer& w, const PlannedEntry& p, std::uint64_t start) {
  PlannedEntry again = p;
  struct stat st {};
  const posix::Fd fd(OpenHostPath(p.hostPath, O_PATH));
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    if (errno == ENOENT) return PassOver(w, p, {Reading::Gone, {}});
    return PassOver(w, p, {Reading::Failed, std::string("cannot open: ") + Errno(errno)});
  }
  again.stamp = FileStamp::Of(st);
  again.size = static_cast<std::uint64_t>(st.st_size);
  again.mtime = st.st_mtime;
  again.mode = st.st_mode;
  again.owner = {st.st_uid, st.st_gid};
  const std::vector<PlannedEntry> one{again};
  Pipeline pipeline(one, w.options, 1);
  const auto second = WriteSmallest(w, pipeline, pipeline.FirstTask(0), again, 1);
  if (!second) return second.failure();
  if (second->how == Reading::StoredAsChanged)
    w.report.problems.push_back(p.shownPath +
                                ": changed while it was read, and again when read once more; "
                                "stored as read");
  if (Writing(second->how)) return {};
  if (auto rewound = w.out.Rewind(start); !rewound) return rewound;
  return PassOver(w, p, *second);
}

// A new file, read again once when it changes while it is read.
Result<> WriteFile(Writer& w, const PlannedEntry& p) {
  const std::uint64_t start = w.out.Offset();
  const auto first = WriteSmallest(w, w.pipeline, w.pipeline.FirstTask(w.files++), p, 0);
  if (!first) return first.failure();
  if (Writing(first->how)) return {};
  if (auto rewound = w.out.Rewind(start); !rewound) return rewound;
  if (first->how == Reading::Changed) return WriteAgain(w, p, start);
  return PassOver(w, p, *first);
}

// The central directory and the end records.
Result<> WriteCentral(Writer& w) {
  const std::uint64_t cdOffset = w.out.Offset();
  std::vector<std::uint8_t> cd;
  for (const auto& r : w.records) {
    const mode_t mode = r.attributes >> 16;
    if (r.madeBy == kHostUnix && mode != 0) w.report.withheldRead |= ~mode & (S_IRGRP | S_IROTH);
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
                      const WriteOptions& options, WriteReport& report) {
  Writer w(fd, plan, old, options, report);
  for (const auto& p : plan) {
    if (auto written = p.fromOld ? WriteKept(w, p.old) : WriteFile(w, p); !written) return written;
  }
  return WriteCentral(w);
}

Result<> ReplaceAtomically(const std::string& target, const std::function<Result<>(int fd)>& write,
                           const std::function<mode_t()>& withheldRead) {
  posix::ReplaceOptions options;
  options.sync = posix::Sync::FileAndFolder;
  mode_t mode = 0666 & ~posix::CurrentUmask();
  options.mode = mode;
  struct stat st {};
  const bool replacing = ::stat(target.c_str(), &st) == 0;
  posix::Replacement temp(target, options);
  if (!temp.created().ok())
    return ErrnoFailure("cannot create a temporary file: ", temp.created().error);
  if (auto written = write(temp.fd()); !written) return written;  // the temporary goes
  const mode_t withheld = withheldRead();
  if (withheld & S_IRGRP) mode &= ~S_IRWXG;
  if (withheld & S_IROTH) mode &= ~S_IRWXO;
  if (replacing) mode = posix::NoMoreOpenThan(mode, st.st_mode & 07777);
  temp.SetMode(mode);
  const posix::ReplaceResult placed = temp.Commit();
  if (placed.ok()) return {};
  if (placed.step == posix::ReplaceStep::Rename)
    return ErrnoFailure("cannot replace the archive: ", placed.error);
  return ErrnoFailure("write failed: ", placed.error);
}

}  // namespace kx::zip
