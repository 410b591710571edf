#include "lib/compression_pipeline.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/dos.h"
#include "platform/os/posix.h"

namespace kx::zip {
namespace {

// Reads up to `length` bytes at `offset` into `buf` (resized to what was
// read); false with errno set when a read fails.
bool ReadAt(int fd, std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& buf) {
  buf.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, buf.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return true;
}

bool Unchanged(int fd, const FileStamp& expected) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && FileStamp::Of(st) == expected;
}

// Reads a task's piece into `buf`, checking the file against the stamp it
// was found with before and after. In a first attempt a changed file is
// not read at all: it is read again whole.
Result<PieceState> ReadPiece(const PlannedEntry& p, const PieceTask& task, int attempt,
                             const ReadHook& hook, std::vector<std::uint8_t>& buf) {
  const bool first = task.offset == 0;
  if (hook && first) hook(p, ReadMoment::BeforeOpen, attempt);
  // A FIFO or a device put in the file's place never makes the read wait.
  int openError = 0;
  const posix::Fd fd(OpenHostRegular(p.hostPath, O_RDONLY, 0, openError));
  if (!fd) {
    if (openError == ENOENT) return PieceState::Gone;
    return ErrnoFailure("cannot open: ", openError);
  }
  bool same = Unchanged(fd.get(), p.stamp);
  if (!same && attempt == 0) return PieceState::Changed;
  if (hook && first) hook(p, ReadMoment::WhileReading, attempt);
  if (!ReadAt(fd.get(), task.offset, task.length, buf)) return ErrnoFailure("read failed: ", errno);
  same = same && buf.size() == task.length && Unchanged(fd.get(), p.stamp);
  return same ? PieceState::Read : PieceState::Changed;
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

bool FileStamp::operator==(const FileStamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

namespace {

// The pieces are planned for this many workers whatever the machine has,
// so that the archive's bytes follow from the data and the options alone
// and one board gives the same archive on any number of cores. It is the
// pool that the deflate workers' memory holds at the largest pieces
// (128 MiB / (512 KiB + 2 x 4 MiB)); on fewer cores the same pieces take
// more rounds.
constexpr std::uint64_t kPlannedWorkers = 15;

// Each worker holds its compressors, a piece of input and a buffer for the
// piece's output. The pieces get smaller until the planned workers fit in
// workerMemory; the workers actually started are then as many as fit
// (the results waiting for the writer are bounded by aheadBytes).
// The compressors one worker holds. The plan counts the main level's
// always; `asMade` counts it only when a file needs it, as the workers
// make it.
std::uint64_t ToolsMemory(const std::vector<PlannedEntry>& plan, const WriteOptions& o,
                          bool asMade) {
  auto compressor = [](int level) -> std::uint64_t {
    return level >= 10 ? 4608u << 10 : 512u << 10;
  };
  const bool ownLevel = o.smallFileLevel > 0 && o.smallFileLevel != o.level;
  const bool small = std::any_of(plan.begin(), plan.end(), [&](const PlannedEntry& p) {
    return !p.fromOld && p.size <= o.smallFileMax;
  });
  const bool large = std::any_of(plan.begin(), plan.end(), [&](const PlannedEntry& p) {
    return !p.fromOld && p.size > o.smallFileMax;
  });
  const bool mainLevel = !asMade || large || !ownLevel;
  return (mainLevel ? compressor(o.level) : 0) +
         (ownLevel && small ? compressor(o.smallFileLevel) : 0) +
         (o.bzip2 && large ? Bzip2Compressor::kMemory : 0);
}

void FitMemory(const std::vector<PlannedEntry>& plan, WriteOptions& o) {
  // bzip2's block sorting needs about 7.6 MB per worker whatever the
  // piece size; its workers get more room so that all cores stay in use.
  const std::uint64_t workerMemory = o.bzip2 ? 192u << 20 : 128u << 20;
  const std::uint64_t fixed = ToolsMemory(plan, o, false);
  o.threads = std::max(1u, o.threads);
  o.pieceSize = std::max<std::uint64_t>(o.pieceSize, 1);
  const std::uint64_t perWorker = workerMemory / kPlannedWorkers;
  if (perWorker < fixed + 2 * o.pieceSize) {
    const std::uint64_t piece = perWorker > fixed ? (perWorker - fixed) / 2 : 0;
    o.pieceSize = std::max(std::min(o.pieceSize, o.minPieceSize), piece & ~std::uint64_t{0xFFFF});
  }
  o.minPieceSize = std::min(o.minPieceSize, o.pieceSize);
  const std::uint64_t most = workerMemory / (fixed + 2 * o.pieceSize);
  o.threads = static_cast<unsigned>(std::clamp<std::uint64_t>(most, 1, o.threads));
}

// A share of the machine's memory (options.memoryShare), once the pieces
// are planned: a quarter of it for the input ahead, the rest for as many
// workers as it holds, each with its compressors and two buffers of a
// piece or of the largest new file, whichever is smaller. The pieces stay
// as planned, so the archive's bytes do not change.
void FitShare(const std::vector<PlannedEntry>& plan, WriteOptions& o) {
  if (o.memoryShare == 0) return;
  std::uint64_t largest = 0;
  for (const auto& p : plan) largest = std::max(largest, p.fromOld ? 0 : p.size);
  const std::uint64_t buffer = std::max<std::uint64_t>(1, std::min(largest, o.pieceSize));
  o.aheadBytes = std::clamp<std::uint64_t>(o.memoryShare / 4, o.pieceSize, o.aheadBytes);
  const std::uint64_t rest = o.memoryShare - std::min(o.memoryShare, o.aheadBytes);
  o.threads = static_cast<unsigned>(
      std::clamp<std::uint64_t>(rest / (ToolsMemory(plan, o, true) + 2 * buffer), 1, o.threads));
}

// The piece size that splits the new bytes into a whole number of rounds
// of one piece per planned worker, within the bounds: the smallest size at
// which the files' pieces fill the fewest rounds.
std::uint64_t PieceSize(const std::vector<PlannedEntry>& plan, const WriteOptions& o) {
  constexpr std::uint64_t kStep = 64u << 10;
  const std::uint64_t most = std::max<std::uint64_t>(o.pieceSize, 1);
  const std::uint64_t least = std::min(most, std::max<std::uint64_t>(o.minPieceSize, 1));
  std::uint64_t total = 0;
  for (const auto& p : plan) total += p.fromOld ? 0 : p.size;
  const std::uint64_t workers = kPlannedWorkers;
  auto pieces = [&](std::uint64_t piece) {
    std::uint64_t n = 0;
    for (const auto& p : plan)
      n += p.fromOld ? 0 : std::max<std::uint64_t>(1, (p.size + piece - 1) / piece);
    return n;
  };
  for (std::uint64_t rounds =
           std::max<std::uint64_t>(1, (total + workers * most - 1) / (workers * most));
       ; ++rounds) {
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

}  // namespace

// Each compressor is made when first needed: a level-10 compressor takes
// 4.5 MB, and a run of small files at -ex never uses the large files' one.
struct Pipeline::Tools {
  std::optional<PieceCompressor> compressor;
  std::optional<PieceCompressor> smallCompressor;
  std::optional<Bzip2Compressor> bzip2;
  std::vector<std::uint8_t> input, scratch;
};

Pipeline::Pipeline(const std::vector<PlannedEntry>& plan, const WriteOptions& o, int attempt)
    : plan_(plan), options_(o), attempt_(attempt) {
  FitMemory(plan, options_);
  options_.pieceSize = PieceSize(plan, options_);
  FitShare(plan, options_);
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
  // A single piece has nothing to overlap with: the writer compresses it
  // itself when it takes it (Take), and no thread is started.
  const unsigned workers =
      tasks_.size() <= 1
          ? 0
          : static_cast<unsigned>(std::min<std::size_t>(options_.threads, tasks_.size()));
  for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { Work(); });
}

Pipeline::~Pipeline() {
  {
    std::lock_guard lock(m_);
    abort_ = true;
  }
  more_.notify_all();
  for (auto& t : threads_) t.join();
}

CompressedPiece Pipeline::Take(std::size_t t) {
  if (threads_.empty()) {
    Tools tools;
    next_ = taken_ = t + 1;
    return Compress(tasks_[t], tools);
  }
  std::unique_lock lock(m_);
  writerWaits_ = t;
  done_.wait(lock, [&] { return results_[t].ready; });
  writerWaits_ = kNone;
  CompressedPiece r = std::move(results_[t]);
  results_[t] = CompressedPiece{};
  taken_ = t + 1;
  ahead_ -= tasks_[t].length;
  const bool wake = idle_ > 0;
  lock.unlock();
  if (wake) more_.notify_all();
  return r;
}

PieceCompressor& Pipeline::ChooseCompressor(const PieceTask& task, Tools& tools) {
  const int level = options_.smallFileLevel;
  const bool small =
      level > 0 && level != options_.level && plan_[task.entry].size <= options_.smallFileMax;
  std::optional<PieceCompressor>& c = small ? tools.smallCompressor : tools.compressor;
  if (!c) c.emplace(small ? level : std::max(options_.level, 1));
  return *c;
}

// Waits until a task may start and claims it; nothing when the work is over.
std::optional<std::size_t> Pipeline::NextTask() {
  std::unique_lock lock(m_);
  while (!abort_ && next_ < tasks_.size() && !MayStart()) {
    ++idle_;
    more_.wait(lock);
    --idle_;
  }
  if (abort_ || next_ >= tasks_.size()) return std::nullopt;
  ahead_ += tasks_[next_].length;
  return next_++;
}

CompressedPiece Pipeline::Compress(const PieceTask& task, Tools& tools) {
  CompressedPiece r;
  r.length = task.length;
  std::vector<std::uint8_t>& input = tools.input;
  const auto read = ReadPiece(plan_[task.entry], task, attempt_, options_.readHook, input);
  if (!read) {
    r.status = read.failure();
    return r;
  }
  r.state = *read;
  r.dropped = r.state == PieceState::Changed && attempt_ == 0;
  if (r.state == PieceState::Gone || r.dropped) return r;
  r.length = input.size();
  r.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, input.data(), input.size()));
  r.bzip2 = options_.bzip2 && plan_[task.entry].size > options_.smallFileMax;
  if (r.bzip2 && !tools.bzip2) tools.bzip2.emplace();
  if (!r.bzip2 && options_.level == 0) {
    r.stored = true;
  } else if (!(r.bzip2 ? tools.bzip2->Compress(input.data(), input.size(), tools.scratch, r.bz)
                       : ChooseCompressor(task, tools)
                             .Compress(input.data(), input.size(), task.last, tools.scratch))) {
    r.status = Failure{"compression failed"};
  } else if (task.single && tools.scratch.size() >= input.size()) {
    r.stored = true;  // incompressible: stored is smaller
  } else {
    // The result holds no more than its bytes.
    r.data.assign(tools.scratch.begin(), tools.scratch.end());
  }
  if (r.stored) {
    r.data.swap(input);
    input.clear();
  }
  return r;
}

void Pipeline::Work() {
  Tools tools;
  while (const auto t = NextTask()) {
    CompressedPiece r = Compress(tasks_[*t], tools);
    if (tools.input.capacity() > options_.pieceSize) tools.input = {};
    bool wake;
    {
      std::lock_guard lock(m_);
      r.ready = true;
      results_[*t] = std::move(r);
      wake = writerWaits_ == *t;
    }
    if (wake) done_.notify_one();
  }
}

}  // namespace kx::zip
