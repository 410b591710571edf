#include "lib/archive_writer.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/bzip2_pieces.h"
#include "lib/deflate_pieces.h"

namespace kx::zip {
namespace {

std::string Errno(int err) { return std::strerror(err); }

// Buffered sequential output that knows its offset, with patching of bytes
// already written.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
  std::uint64_t Offset() const { return offset_ + buf_.size(); }
  void Write(const std::uint8_t* p, std::size_t n) {
    if (buf_.size() + n > kBuffer) Flush();
    if (n >= kBuffer) {
      WriteAll(p, n);
      offset_ += n;
    } else {
      buf_.insert(buf_.end(), p, p + n);
    }
  }
  void Write(const std::vector<std::uint8_t>& v) { Write(v.data(), v.size()); }
  void Flush() {
    WriteAll(buf_.data(), buf_.size());
    offset_ += buf_.size();
    buf_.clear();
    // Start the disk writes now, so that the fsync before the rename has
    // little left to wait for.
    if (offset_ - synced_ >= kWriteback) {
      ::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(offset_ - synced_), SYNC_FILE_RANGE_WRITE);
      synced_ = offset_;
    }
  }
  void Patch(std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
    Flush();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw WriteError("write failed: " + Errno(n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  static constexpr std::uint64_t kWriteback = 1u << 20;
  void WriteAll(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw WriteError("write failed: " + Errno(w < 0 ? errno : ENOSPC));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  int fd_;
  std::uint64_t offset_ = 0, synced_ = 0;
  std::vector<std::uint8_t> buf_;
};

struct Task {
  std::size_t entry;
  std::uint64_t offset;
  std::uint64_t length;
  bool single;  // the entry's only piece
  bool last;
};

struct Result {
  bool ready = false;
  bool stored = false;
  bool bzip2 = false;
  Bzip2Piece bz;  // when bzip2: what joining the piece needs
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
  std::vector<std::uint8_t> data;
  std::string error;
};

// Reads exactly `length` bytes at `offset`, or reports why not.
bool ReadPiece(const std::string& path, std::uint64_t offset, std::uint64_t length,
               std::vector<std::uint8_t>& buf, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = Errno(errno);
    return false;
  }
  buf.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, buf.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read failed: " + Errno(errno);
      break;
    }
    if (n == 0) {
      error = "file shrank while it was read";
      break;
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return done == length;
}

// Compresses the tasks on a pool of workers, ahead of the writer, which
// takes the results in task order. Workers run ahead as far as the input
// bytes of started but not yet taken tasks stay within a budget, so memory
// stays bounded whatever the file sizes while thousands of small files keep
// every worker busy. The task the writer waits for may always start.
class Pipeline {
 public:
  Pipeline(const std::vector<PlannedEntry>& plan, const WriteOptions& o) : plan_(plan), options_(o) {
    FitMemory(plan, options_);
    options_.pieceSize = PieceSize(plan, options_);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].fromOld) continue;
      firstTask_.push_back(tasks_.size());
      const std::uint64_t size = plan[i].size;
      const std::uint64_t piece = options_.pieceSize;
      const std::uint64_t pieces = std::max<std::uint64_t>(1, (size + piece - 1) / piece);
      for (std::uint64_t p = 0; p < pieces; ++p) {
        const std::uint64_t off = p * piece;
        tasks_.push_back({i, off, std::min(piece, size - off), pieces == 1, p + 1 == pieces});
      }
    }
    results_.resize(tasks_.size());
    budget_ = std::max<std::uint64_t>(options_.aheadBytes, options_.pieceSize);
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(options_.threads, tasks_.size()));
    for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { Work(); });
  }
  ~Pipeline() {
    {
      std::lock_guard lock(m_);
      abort_ = true;
    }
    more_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Waits for task t and takes its result.
  Result Take(std::size_t t) {
    std::unique_lock lock(m_);
    writerWaits_ = t;
    done_.wait(lock, [&] { return results_[t].ready; });
    writerWaits_ = kNone;
    Result r = std::move(results_[t]);
    results_[t] = Result{};
    taken_ = t + 1;
    ahead_ -= tasks_[t].length;
    const bool wake = idle_ > 0;
    lock.unlock();
    if (wake) more_.notify_all();
    return r;
  }
  const Task& TaskAt(std::size_t t) const { return tasks_[t]; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Each worker holds its compressors, a piece of input and a buffer for the
  // piece's output; with many workers the pieces get smaller, and then the
  // workers fewer, so that all of them together stay within workerMemory
  // (the results waiting for the writer are bounded by aheadBytes).
  static void FitMemory(const std::vector<PlannedEntry>& plan, WriteOptions& o) {
    // bzip2's block sorting needs about 7.6 MB per worker whatever the
    // piece size; its workers get more room so that all cores stay in use.
    const std::uint64_t workerMemory = o.bzip2 ? 192u << 20 : 128u << 20;
    auto compressor = [](int level) -> std::uint64_t { return level >= 10 ? 4608u << 10 : 512u << 10; };
    const bool ownLevel = o.smallFileLevel > 0 && o.smallFileLevel != o.level;
    const bool small = std::any_of(plan.begin(), plan.end(),
                                   [&](const PlannedEntry& p) { return !p.fromOld && p.size <= o.smallFileMax; });
    const bool large = std::any_of(plan.begin(), plan.end(),
                                   [&](const PlannedEntry& p) { return !p.fromOld && p.size > o.smallFileMax; });
    const std::uint64_t fixed = compressor(o.level) + (ownLevel && small ? compressor(o.smallFileLevel) : 0) +
                                (o.bzip2 && large ? Bzip2Compressor::kMemory : 0);
    o.threads = std::max(1u, o.threads);
    o.pieceSize = std::max<std::uint64_t>(o.pieceSize, 1);
    const std::uint64_t perWorker = workerMemory / o.threads;
    if (perWorker < fixed + 2 * o.pieceSize) {
      const std::uint64_t piece = perWorker > fixed ? (perWorker - fixed) / 2 : 0;
      o.pieceSize = std::max(std::min(o.pieceSize, o.minPieceSize), piece & ~std::uint64_t{0xFFFF});
    }
    o.minPieceSize = std::min(o.minPieceSize, o.pieceSize);
    const std::uint64_t most = workerMemory / (fixed + 2 * o.pieceSize);
    o.threads = static_cast<unsigned>(std::clamp<std::uint64_t>(most, 1, o.threads));
  }

  // The piece size that splits the new bytes into a whole number of rounds
  // of one piece per worker, within the bounds: the smallest size at which
  // the files' pieces fill the fewest rounds.
  static std::uint64_t PieceSize(const std::vector<PlannedEntry>& plan, const WriteOptions& o) {
    constexpr std::uint64_t kStep = 64u << 10;
    const std::uint64_t most = std::max<std::uint64_t>(o.pieceSize, 1);
    const std::uint64_t least = std::min(most, std::max<std::uint64_t>(o.minPieceSize, 1));
    std::uint64_t total = 0;
    for (const auto& p : plan) total += p.fromOld ? 0 : p.size;
    const std::uint64_t workers = std::max(1u, o.threads);
    auto pieces = [&](std::uint64_t piece) {
      std::uint64_t n = 0;
      for (const auto& p : plan) n += p.fromOld ? 0 : std::max<std::uint64_t>(1, (p.size + piece - 1) / piece);
      return n;
    };
    for (std::uint64_t rounds = std::max<std::uint64_t>(1, (total + workers * most - 1) / (workers * most));;
         ++rounds) {
      const std::uint64_t share = (total + workers * rounds - 1) / (workers * rounds);
      std::uint64_t piece = std::clamp((share + kStep - 1) / kStep * kStep, least, most);
      if (piece == least || piece == most) return piece;
      // Whole files round up their piece counts: grow the piece a little
      // while that still saves a round.
      for (int tries = 0; tries < 16 && pieces(piece) > workers * rounds && piece < most; ++tries) {
        piece = std::min(most, piece + kStep);
      }
      if (pieces(piece) <= workers * rounds) return piece;
    }
  }
  PieceCompressor& ChooseCompressor(const Task& task, PieceCompressor& normal, std::optional<PieceCompressor>& small) {
    const int level = options_.smallFileLevel;
    if (level <= 0 || level == options_.level || plan_[task.entry].size > options_.smallFileMax) return normal;
    if (!small) small.emplace(level);
    return *small;
  }
  bool MayStart() const {
    return next_ == taken_ || ahead_ + tasks_[next_].length <= budget_;
  }
  void Work() {
    PieceCompressor compressor(options_.level > 0 ? options_.level : 1);
    std::optional<PieceCompressor> smallCompressor;  // made when first needed
    std::optional<Bzip2Compressor> bzip2;             // made when first needed
    std::vector<std::uint8_t> input, scratch;
    for (;;) {
      std::size_t t;
      {
        std::unique_lock lock(m_);
        while (!abort_ && next_ < tasks_.size() && !MayStart()) {
          ++idle_;
          more_.wait(lock);
          --idle_;
        }
        if (abort_ || next_ >= tasks_.size()) return;
        t = next_++;
        ahead_ += tasks_[t].length;
      }
      const Task& task = tasks_[t];
      Result r;
      r.length = task.length;
      if (ReadPiece(plan_[task.entry].hostPath, task.offset, task.length, input, r.error)) {
        r.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, input.data(), input.size()));
        r.bzip2 = options_.bzip2 && plan_[task.entry].size > options_.smallFileMax;
        if (r.bzip2 && !bzip2) bzip2.emplace();
        if (!r.bzip2 && options_.level == 0) {
          r.stored = true;
        } else if (!(r.bzip2 ? bzip2->Compress(input.data(), input.size(), scratch, r.bz)
                             : ChooseCompressor(task, compressor, smallCompressor)
                                   .Compress(input.data(), input.size(), task.last, scratch))) {
          r.error = "compression failed";
        } else if (task.single && scratch.size() >= input.size()) {
          r.stored = true;  // incompressible: stored is smaller
        } else {
          r.data.assign(scratch.begin(), scratch.end());  // the result holds no more than its bytes
        }
        if (r.stored) {
          r.data.swap(input);
          input.clear();
        }
      }
      if (input.capacity() > options_.pieceSize) input = {};
      bool wake;
      {
        std::lock_guard lock(m_);
        r.ready = true;
        results_[t] = std::move(r);
        wake = writerWaits_ == t;
      }
      if (wake) done_.notify_one();
    }
  }

  const std::vector<PlannedEntry>& plan_;
  WriteOptions options_;
  std::vector<Task> tasks_;
  std::vector<Result> results_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable more_, done_;
  std::size_t next_ = 0, taken_ = 0, writerWaits_ = kNone;
  std::uint64_t ahead_ = 0, budget_ = 0;  // input bytes of started, untaken tasks
  unsigned idle_ = 0;                     // workers waiting for budget
  bool abort_ = false;

 public:
  std::vector<std::size_t> firstTask_;  // per new-file entry, in plan order
};

void CopyOld(Output& out, const ArchiveHandle& old, const CatalogEntry& e, std::vector<std::uint8_t>& buf) {
  zip_file_t* f = zip_fopen_index(old.get(), e.index, ZIP_FL_COMPRESSED);
  if (f == nullptr) throw WriteError(e.record.name + ": cannot read the old entry: " + zip_strerror(old.get()));
  buf.resize(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      const std::string why = zip_file_strerror(f);
      zip_fclose(f);
      throw WriteError(e.record.name + ": cannot read the old entry: " + why);
    }
    if (n == 0) break;
    out.Write(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  zip_fclose(f);
  if (total != e.record.compressedSize) throw WriteError(e.record.name + ": the old entry is damaged");
}

}  // namespace

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void WriteArchive(int fd, const std::vector<PlannedEntry>& plan, const ArchiveHandle* old,
                  const WriteOptions& options) {
  Output out(fd);
  std::vector<EntryRecord> records;
  records.reserve(plan.size());
  Pipeline pipeline(plan, options);
  std::vector<std::uint8_t> copyBuffer, joinBuffer;
  std::size_t fileNo = 0;
  for (const auto& p : plan) {
    EntryRecord rec;
    if (p.fromOld) {
      rec = p.old.record;
      rec.name = p.name;
      rec.localOffset = out.Offset();
      rec.zip64Local = rec.size >= kZip64LocalThreshold || rec.compressedSize >= kZip64LocalThreshold;
      out.Write(LocalHeader(rec));
      CopyOld(out, *old, p.old, copyBuffer);
      records.push_back(std::move(rec));
      continue;
    }
    rec.name = p.name;
    rec.mtime = p.mtime;
    rec.dosTime = DosDateTime(p.mtime);
    rec.localOffset = out.Offset();
    rec.size = p.size;
    rec.zip64Local = p.size >= kZip64LocalThreshold;
    std::size_t t = pipeline.firstTask_[fileNo++];
    std::uint32_t crc = 0;
    std::uint64_t dataStart = 0;
    Bzip2Joiner joiner;
    Bzip2Index index;
    for (bool first = true;; first = false) {
      Result r = pipeline.Take(t);
      const Task& task = pipeline.TaskAt(t);
      if (!r.error.empty()) throw WriteError(p.shownPath + ": " + r.error);
      crc = first ? r.crc : static_cast<std::uint32_t>(crc32_combine(crc, r.crc, static_cast<z_off_t>(r.length)));
      if (first) {
        rec.method = r.stored ? kMethodStore : r.bzip2 ? kMethodBzip2 : kMethodDeflate;
        if (task.single) {
          rec.crc = r.crc;
          rec.compressedSize = r.data.size();
        }
        out.Write(LocalHeader(rec));
        dataStart = out.Offset();
      }
      if (r.bzip2 && !task.single) {
        // The pieces' streams become one.
        joinBuffer.clear();
        const std::uint64_t start = joiner.Append(r.data.data(), r.bz, joinBuffer);
        index.pieces.push_back({start, static_cast<std::uint32_t>(r.length), r.bz.crc});
        if (task.last) {
          index.endBit = joiner.Bits();
          joiner.Finish(joinBuffer);
          rec.centralExtra = EncodeBzip2Index(index);
        }
        out.Write(joinBuffer);
      } else {
        out.Write(r.data);
      }
      ++t;
      if (task.last) break;
    }
    const std::uint64_t compressed = out.Offset() - dataStart;
    rec.crc = crc;
    rec.compressedSize = compressed;
    if (!pipeline.TaskAt(t - 1).single) {
      const SizePatch at = LocalSizesOffset(rec);
      std::vector<std::uint8_t> crcBytes;
      Put32(crcBytes, crc);
      out.Patch(rec.localOffset + at.crcOffset, crcBytes);
      out.Patch(rec.localOffset + at.sizesOffset, PatchedSizes(rec));
    }
    if (!rec.zip64Local && (rec.compressedSize >= kMax32 || rec.size >= kMax32)) {
      throw WriteError(p.shownPath + ": file grew past 4 GiB while it was read");
    }
    records.push_back(std::move(rec));
  }
  const std::uint64_t cdOffset = out.Offset();
  std::vector<std::uint8_t> cd;
  for (const auto& r : records) {
    AppendCentralEntry(cd, r);
    if (cd.size() >= (1 << 20)) {
      out.Write(cd);
      cd.clear();
    }
  }
  out.Write(cd);
  const std::uint64_t cdSize = out.Offset() - cdOffset;
  out.Write(EndRecords(records.size(), cdOffset, cdSize));
  out.Flush();
}

void ReplaceAtomically(const std::string& target, const std::function<void(int fd)>& write) {
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".kxtmp.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw WriteError("cannot create a temporary file: " + Errno(errno));
  bool open = true;
  try {
    struct stat st {};
    mode_t mode;
    if (::stat(target.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      const mode_t mask = ::umask(022);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    write(fd);
    if (::fsync(fd) != 0) throw WriteError("write failed: " + Errno(errno));
    open = false;
    if (::close(fd) != 0) throw WriteError("write failed: " + Errno(errno));
  } catch (...) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw WriteError("cannot replace the archive: " + Errno(err));
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace kx::zip
