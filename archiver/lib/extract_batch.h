// Archives extracted together on one pool of workers.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/entry_names.h"
#include "lib/extract_file.h"
#include "lib/failure.h"
#include "lib/folder_tree.h"
#include "lib/open_files.h"
#include "platform/os/posix.h"

namespace kx::zip {

struct ExtractOptions {
  bool folders = false;                     // recreate the stored folders
  bool overwrite = false;                   // replace existing files
  unsigned threads = 0;                     // 0: every usable processor
  std::vector<KeptOutFolder> keepOut = {};  // folders nothing is written into
};

// An entry's path as planning keys, '/' between components: the folders
// upper-cased and the file as spelt (two entries of one key write one
// file), and the whole path upper-cased.
struct PathKeys {
  std::string key, upper;
};
PathKeys KeysOf(const EntryPath& p);

// The DOS path of an entry's file below the destination (e.g. "C:\"),
// escaped.
std::string DosShown(const std::string& dest, const EntryPath& path);

// What the batches of one run share: the destination as DOS shows it
// (e.g. "C:\", as host text), and the files other processes hold open.
struct BatchRun {
  std::string destination;
  OpenFiles openFiles;
  // A folder on each file system the run has written files into, by
  // device: the run makes them durable with one syncfs each before it ends
  // (far cheaper than a fsync per file on a board of many small files).
  std::map<dev_t, posix::Fd> fileSystems = {};
  // Notes the file system of the folder `fd` as written (a failing fstat
  // or dup is ignored: the destination's is noted from the start).
  void NoteWritten(int fd);
  // syncfs on every file system noted; the failures' reasons.
  std::vector<std::string> MakeDurable();
};

// A file task as planned, kept compact (a run may plan many files): the
// fields of its FileTask, its name in the job's names and, rarely, a
// folder held beside (see TaskOf).
struct PlannedTask {
  std::uint32_t entry;
  std::int32_t dirFd;
  std::uint32_t nameAt;
  std::uint32_t mode;
  std::uint32_t uid, gid;
  std::uint8_t nameLength;  // a host name has at most 255 bytes
  std::uint8_t flags;       // which of mode and owner it has, and whether it replaces a file
};

// An existing file that an extraction replaces and that a process holds
// open, for the note that names the process.
struct ReplacedFile {
  dev_t dev;
  ino_t ino;
  std::size_t task;  // the task that replaces it (its DOS path is worked out when shown)
};

// One archive of a batch: its catalogue, the files it extracts, and its
// messages, which are printed in archive order once the batch has run.
struct ArchiveJob {
  std::string host;
  std::string shown;
  std::optional<ArchiveFile> file;  // read by every worker
  Catalogue catalog;
  // Per entry, whether another archive's entry for the same file is
  // extracted in its place (see archive_choice.h); empty: none is.
  std::vector<bool> superseded;
  std::vector<PlannedTask> tasks;
  std::string taskNames;  // the tasks' names, one after the other
  std::map<std::size_t, std::shared_ptr<posix::Fd>> heldFolders;  // by task
  std::vector<ReplacedFile> replaced;
  std::vector<std::uint32_t> skipped;  // entries whose files exist (without -o)
  std::ostringstream out;
  std::vector<std::string> problems;  // without the "pkunzip: " prefix

  // Plans a task; false (and nothing planned) when the names planned
  // would pass 4 GiB.
  bool Plan(const FileTask& t);
  // The task `i` as a worker takes it.
  FileTask TaskOf(std::size_t i) const;
};

// Archives extracted together: the entries of all of them run on one pool
// of workers, the largest first, so that neither one large entry per
// archive nor the archives' order sets the wall time. An archive that names
// a file an earlier archive of the batch also names starts a new batch, so
// that a later archive still finds (and, with -o, replaces) what an earlier
// one put there, as when the archives are extracted one after the other.
//
// A file is written under the name its entry spells (folders on the way
// are matched ignoring letter case, an exact match first). A trusted link
// standing at that name is written through: the file goes where the link
// leads, which is where the backup read it.
class Batch {
 public:
  Batch(posix::Fd root, const ExtractOptions& o, BatchRun& run)
      : tree_(std::move(root), o.keepOut), options_(o), run_(run) {}

  // Plans the archive into this batch; false (and nothing planned) when one
  // of its files is named by an archive already in the batch.
  bool Add(std::unique_ptr<ArchiveJob>& job);

  // Names on `err` each file to be replaced that a process holds open,
  // extracts every planned file, then prints each archive's messages in
  // order; returns the problems, in archive order.
  std::vector<std::string> Run(std::ostream& out, std::ostream& err);

 private:
  // Names planned by the archives added so far, kept as hashes so that a
  // catalogue of many entries costs a few bytes an entry: a false match
  // only starts a new batch early, which is always safe.
  class NameHashes {
   public:
    bool Has(std::string_view name) const;
    void Add(std::string_view name) { added_.push_back(Hash(name)); }
    // Takes the names added since the last call into those Has finds (each
    // once).
    void Commit();

   private:
    static std::uint64_t Hash(std::string_view name);
    std::vector<std::uint64_t> sorted_, added_;
  };
  struct RunState;  // what the workers of one run share
  // For each entry, whether its name repeats one earlier in the archive;
  // none when the archive names a file an earlier archive of the batch
  // plans.
  std::optional<std::vector<bool>> PlanNames(const ArchiveJob& job) const;
  void Place(ArchiveJob& a, std::size_t entry, bool repeated);
  bool MayWrite(ArchiveJob& a, const CatalogEntry& e, FileTask& t, const FolderTree::Found& folder);
  void NoteOpenFiles(std::ostream& err);
  void Work(RunState& run);
  std::vector<std::string> Report(std::ostream& out, const RunState& run);

  FolderTree tree_;
  bool root_ = ::geteuid() == 0;  // files take their owners back
  ExtractOptions options_;
  BatchRun& run_;
  // Planned so far, '/' between components: files by key (the folders
  // upper-cased, the file as spelt) and wholly upper-cased, and folders
  // upper-cased.
  NameHashes files_, filesUpper_, folders_;
  std::string lastFolderKey_;  // the folders of the entry placed last, noted already
  std::vector<std::unique_ptr<ArchiveJob>> jobs_;
};

}  // namespace kx::zip
