// The compress phase of a FULL backup with the groups side by side. Each
// group is searched once, just before its archiver starts; the archivers of
// later groups start while earlier ones work, a few at once, each with its
// share of memory and of the cores. Their results are taken in the table's
// order, when each group's turn comes, so the screens, the log and the
// archives are those of the groups run one after another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive_set.h"
#include "backup/board_folders.h"
#include "config/session.h"
#include "platform/os/command_batch.h"

namespace kx {

// At most this many archivers work at once, with at most this much memory
// (MiB) for them together: their workers, their input ahead and their file
// lists; with each one's own code and kxvault's own, within the run's
// 256 MiB.
inline constexpr std::size_t kGroupsAtOnce = 6;
inline constexpr unsigned kGroupsMemoryMiB = 192;
// One archiver's memory: about twice its group's bytes (its input ahead
// and its output) and room for its compressors, within these bounds.
inline constexpr unsigned kLeastGroupMemoryMiB = 16;
inline constexpr unsigned kMostGroupMemoryMiB = 128;

// The memory given to the archiver of a group of `bytes`.
unsigned GroupMemoryMiB(std::uint64_t bytes);
// What an archiver's list of its files takes besides (its plan and its
// records, about 1.5 KiB a file; counted against kGroupsMemoryMiB too, not
// given to it), rounded up.
inline constexpr std::uint64_t kFileListBytes = 2048;
unsigned FileListMiB(std::uint64_t files);

// The environment entries that give one archiver, started while `others`
// are at work, its share of the machine: PKZIP_MEMORY, and PKZIP_WORKERS,
// the larger of the processors in the ratio of its memory to half of
// kGroupsMemoryMiB (a large group) and of twice the processors divided
// among it and the others (a group of small files, which needs little
// memory and leaves cores idle while it reads); at least two, so that no
// group stands on one core, and at most the processors. Those at work
// together thus run a few times as many workers as there are cores at
// most, and a group started near the end, with few beside it, gets them
// all.
std::vector<std::string> ArchiverShare(unsigned processors, unsigned memoryMiB, std::size_t others);

class FullGroups {
 public:
  FullGroups(Session& s, const std::string& backupDrive, const std::vector<MissingFolder>& missing);
  // Stops the archivers whose turn never came (the run ended early) and
  // removes what they left half written in \KXSAVE.
  ~FullGroups();
  FullGroups(const FullGroups&) = delete;
  FullGroups& operator=(const FullGroups&) = delete;

  // The search of a row (0 to 15) that is not passed over, made when its
  // archiver was about to start. Starts the archivers of the rows after it
  // as far as the bounds allow.
  const SearchResult& Search(std::size_t row);
  // Runs the row's archiver, or waits for the one started ahead (starting
  // later ones meanwhile as others end), and logs its failure as
  // RunAndReport does.
  CommandResult Compress(std::size_t row);

 private:
  struct Row {
    bool searched = false;
    bool passedOver = false;
    SearchResult search;
    std::string line, run;     // as logged, as run
    unsigned memoryMiB = 0;    // given to its archiver
    unsigned reservedMiB = 0;  // that and its file list
    std::optional<std::size_t> ticket;
  };
  void Prepare(std::size_t row);
  std::optional<std::size_t> MayStart(const Row& next);
  void StartAhead();

  Session& s_;
  std::string backupDrive_;
  const std::vector<MissingFolder>& missing_;
  bool bypass_;
  unsigned processors_;
  std::array<Row, 16> rows_{};
  std::size_t next_ = 0;    // the first row not yet prepared
  std::string workFolder_;  // the host folder of \KXSAVE, or empty
  CommandBatch batch_;
};

}  // namespace kx
