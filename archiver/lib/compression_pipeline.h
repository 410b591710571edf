// The compression workers of the archive writer: the new files of a plan
// cut into pieces, compressed on a pool of threads ahead of the writer,
// which takes the results in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/archive_writer.h"
#include "lib/bzip2_pieces.h"
#include "lib/deflate_pieces.h"
#include "lib/failure.h"

namespace kx::zip {

// One piece of a new file.
struct PieceTask {
  std::size_t entry;  // position in the plan
  std::uint64_t offset;
  std::uint64_t length;
  bool single;  // the entry's only piece
  bool last;
};

// How the file looked while a piece of it was read.
enum class PieceState {
  Read,     // as it was found
  Changed,  // its size, time or identity differed before or after the read
  Gone,     // it no longer exists
};

// A piece as the writer takes it.
struct CompressedPiece {
  bool ready = false;
  PieceState state = PieceState::Read;
  // Not compressed: the file changed and is read again (first attempt).
  bool dropped = false;
  bool stored = false;
  bool bzip2 = false;
  Bzip2Piece bz;  // when bzip2: what joining the piece needs
  std::uint32_t crc = 0;
  std::uint64_t length = 0;  // the bytes read (fewer than the task's when the file shrank)
  std::vector<std::uint8_t> data;
  Result<> status;  // why the piece could not be read or compressed
};

// Compresses the tasks on a pool of workers, ahead of the writer, which
// takes the results in task order. Workers run ahead as far as the input
// bytes of started but not yet taken tasks stay within a budget, so memory
// stays bounded whatever the file sizes while thousands of small files keep
// every worker busy. The task the writer waits for may always start.
//
// `attempt` is 0 for a plan's first reading and 1 for a file read again:
// a piece of a file that changed is compressed only in the second.
class Pipeline {
 public:
  Pipeline(const std::vector<PlannedEntry>& plan, const WriteOptions& o, int attempt = 0);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Waits for task t and takes its result.
  CompressedPiece Take(std::size_t t);
  const PieceTask& TaskAt(std::size_t t) const { return tasks_[t]; }
  // The first task of the n-th new file of the plan.
  std::size_t FirstTask(std::size_t n) const { return firstTask_[n]; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Tools;  // one worker's compressors and buffers
  CompressedPiece Compress(const PieceTask& task, Tools& tools);
  PieceCompressor& ChooseCompressor(const PieceTask& task, Tools& tools);
  bool MayStart() const { return next_ == taken_ || ahead_ + tasks_[next_].length <= budget_; }
  std::optional<std::size_t> NextTask();
  void Work();

  const std::vector<PlannedEntry>& plan_;
  WriteOptions options_;
  int attempt_;
  std::vector<PieceTask> tasks_;
  std::vector<std::size_t> firstTask_;  // per new-file entry, in plan order
  std::vector<CompressedPiece> results_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable more_, done_;
  std::size_t next_ = 0, taken_ = 0, writerWaits_ = kNone;
  std::uint64_t ahead_ = 0, budget_ = 0;  // input bytes of started, untaken tasks
  unsigned idle_ = 0;                     // workers waiting for budget
  bool abort_ = false;
};

}  // namespace kx::zip
