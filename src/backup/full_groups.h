// The compress phase of a FULL backup with the groups side by side. Each
// group is searched once, just before its archiver starts; the archivers of
// later groups start while earlier ones work, a few at once, each with its
// share of the cores and of memory. Their results are taken in the table's
// order, when each group's turn comes, so the screens, the log and the
// archives are those of the groups run one after another.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive_set.h"
#include "backup/board_folders.h"
#include "config/session.h"
#include "platform/os/command_batch.h"

namespace kx {

// The archivers that run at once, and the memory (MiB) each may take for
// its workers and its input ahead: together, with each one's own code and
// file list, well within the run's 256 MiB.
inline constexpr std::size_t kGroupsAtOnce = 4;
inline constexpr unsigned kGroupMemoryMiB = 48;

// The environment entries that give each of `atOnce` archivers running side
// by side its share of the machine's processors and of memory:
// PKZIP_WORKERS (twice the processors divided among them, since a worker
// waiting on its input leaves its core to another; at least two, so that
// the last group at work does not stand on one core, and at most the
// processors) and PKZIP_MEMORY.
std::vector<std::string> ArchiverShare(unsigned processors, std::size_t atOnce);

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
  // as far as the bound allows.
  const SearchResult& Search(std::size_t row);
  // Runs the row's archiver, or waits for the one started ahead, and logs
  // its failure as RunAndReport does.
  CommandResult Compress(std::size_t row);

 private:
  struct Row {
    bool searched = false;
    bool passedOver = false;
    SearchResult search;
    std::string line, run;  // as logged, as run
    std::optional<std::size_t> ticket;
  };
  void Prepare(std::size_t row);
  void StartAhead();

  Session& s_;
  std::string backupDrive_;
  const std::vector<MissingFolder>& missing_;
  bool bypass_;
  std::array<Row, 16> rows_{};
  std::size_t next_ = 0;  // the first row not yet prepared
  std::vector<std::string> share_;
  std::string workFolder_;  // the host folder of \KXSAVE, or empty
  CommandBatch batch_;
};

}  // namespace kx
