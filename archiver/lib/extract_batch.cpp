#include "lib/extract_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "lib/archive_writer.h"
#include "lib/commands.h"
#include "lib/listing.h"
#include "lib/piece_extraction.h"
#include "platform/os/child_notes.h"
#include "platform/os/cp437.h"

namespace kx::zip {

struct Batch::RunState {
  // One unit of work: a whole entry, or one piece of a split entry.
  struct WorkItem {
    std::uint64_t weight;
    std::uint32_t job, task;
    std::uint32_t split = 0;  // one more than its place in `splits`; 0: a whole entry
    std::uint32_t piece = 0;
  };
  std::vector<WorkItem> order;  // the largest first
  std::vector<std::unique_ptr<SplitEntry>> splits;
  // Per job and task: why the file was not extracted, none when it was
  // (a pointer, so that a run of many files keeps 8 bytes for each).
  std::vector<std::vector<std::unique_ptr<Failure>>> failures;
  static void Keep(std::unique_ptr<Failure>& slot, const Result<>& result) {
    slot = result ? nullptr : std::make_unique<Failure>(result.failure());
  }
  // One per folder written into, by descriptor (made before the workers
  // start, so that they only look it up).
  std::unordered_map<int, std::unique_ptr<FolderNamer>> namers;
  std::atomic<std::size_t> next{0};
  Bzip2Slots slots;
};

void BatchRun::NoteWritten(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || fileSystems.count(st.st_dev)) return;
  posix::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (copy) fileSystems.emplace(st.st_dev, std::move(copy));
}

std::vector<std::string> BatchRun::MakeDurable() {
  std::vector<std::string> failures;
  for (auto& [dev, fd] : fileSystems) {
    if (::syncfs(fd.get()) != 0)
      failures.push_back("cannot make the extracted files durable: " +
                         std::string(std::strerror(errno)));
  }
  return failures;
}

bool Batch::NameHashes::Has(std::string_view name) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), Hash(name));
}

void Batch::NameHashes::Commit() {
  std::sort(added_.begin(), added_.end());
  const auto middle = static_cast<std::ptrdiff_t>(sorted_.size());
  sorted_.insert(sorted_.end(), added_.begin(), added_.end());
  std::inplace_merge(sorted_.begin(), sorted_.begin() + middle, sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  added_.clear();
  added_.shrink_to_fit();
}

std::uint64_t Batch::NameHashes::Hash(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

PathKeys KeysOf(const EntryPath& p) {
  PathKeys k;
  for (const auto& f : p.folders) k.key += UpperAscii(f) + "/";
  k.upper = k.key + UpperAscii(p.file);
  k.key += p.file;
  return k;
}

std::string DosShown(const std::string& dest, const EntryPath& path) {
  std::string s = dest;
  for (const auto& f : path.folders) s += (s.empty() || s.back() == '\\' ? "" : "\\") + f;
  s += (s.empty() || s.back() == '\\' ? "" : "\\") + path.file;
  return ShownHost(s);
}

namespace {

bool Superseded(const ArchiveJob& job, std::size_t entry) {
  return entry < job.superseded.size() && job.superseded[entry];
}

// The entries that name what an earlier entry of the same archive names,
// from the hash of each planned entry's key: where hashes meet, the keys
// are worked out again and compared, so that a catalogue of many entries
// keeps 16 bytes for each.
template <typename KeyOf>
void MarkRepeats(std::vector<std::pair<std::uint64_t, std::uint32_t>>& hashes,
                 std::vector<bool>& repeated, const KeyOf& keyOf) {
  std::sort(hashes.begin(), hashes.end());
  for (auto begin = hashes.begin(); begin != hashes.end();) {
    const auto end =
        std::find_if(begin, hashes.end(), [&](const auto& h) { return h.first != begin->first; });
    if (end - begin > 1) {
      std::vector<std::pair<std::string, std::uint32_t>> keys;
      for (auto it = begin; it != end; ++it) keys.emplace_back(keyOf(it->second), it->second);
      std::sort(keys.begin(), keys.end());
      for (std::size_t k = 1; k < keys.size(); ++k)
        if (keys[k].first == keys[k - 1].first) repeated[keys[k].second] = true;
    }
    begin = end;
  }
}

}  // namespace

// The archive's entries are checked here and planned by Place, each name
// worked out twice rather than kept: a catalogue may hold many entries. An
// entry that repeats an earlier one's name is checked like it (with the
// same outcome, found at the earlier one).
std::optional<std::vector<bool>> Batch::PlanNames(const ArchiveJob& job) const {
  std::vector<bool> repeated(job.catalog.size());
  const auto keyOf = [&](std::size_t i) {
    return KeysOf(*CheckName(job.catalog.Entry(i), options_.folders)).key;
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> hashes;
  for (std::size_t i = 0; i < job.catalog.size(); ++i) {
    if (Superseded(job, i)) continue;
    const Result<EntryPath> p = CheckName(job.catalog.Entry(i), options_.folders);
    if (!p) continue;
    if (p->file.empty() && !options_.folders) continue;  // a folder entry without -d
    std::string folder;
    for (const auto& f : p->folders) {
      folder += UpperAscii(f);
      if (filesUpper_.Has(folder))
        return std::nullopt;  // a folder where an earlier archive puts a file
      folder += "/";
    }
    const PathKeys k = KeysOf(*p);
    hashes.emplace_back(std::hash<std::string_view>{}(k.key), static_cast<std::uint32_t>(i));
    if (!p->file.empty() && (files_.Has(k.key) || folders_.Has(k.upper))) return std::nullopt;
  }
  MarkRepeats(hashes, repeated, keyOf);
  return repeated;
}

namespace {

// Where a trusted link at a destination name leads: the folder holding its
// final target (open for *at calls), the target's name and what it is.
struct LinkTarget {
  posix::Fd folder;
  std::string name;
  struct stat st {};
};

Result<LinkTarget> FollowLink(int dirFd, const std::string& name) {
  const std::string through = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  char* real = ::realpath(through.c_str(), nullptr);
  if (real == nullptr) {
    if (errno == ENOENT) return Failure{"refused: the link there leads nowhere"};
    if (errno == ELOOP) return Failure{"refused: the link there is a loop"};
    return ErrnoFailure("cannot follow the link there: ", errno);
  }
  const std::string path(real);
  std::free(real);
  LinkTarget t;
  t.name = path.substr(path.rfind('/') + 1);
  t.folder.reset(::open(posix::ParentFolder(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!t.folder || ::fstatat(t.folder.get(), t.name.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0)
    return ErrnoFailure("cannot follow the link there: ", errno);
  if (!S_ISREG(t.st.st_mode)) return Failure{"refused: the link there leads to no file"};
  return t;
}

}  // namespace

// Whether the file may be written where its name is taken already: not
// over a folder, and only with -o. A trusted link there is written
// through to the file it leads to; the mode of a replaced regular file is
// kept unless the entry brings its own, and so, when running as root (as
// tar does), is its owner.
//
// In a folder this run made nothing is looked up: only the folders the run
// made there can stand in the way.
bool Batch::MayWrite(ArchiveJob& a, const CatalogEntry& e, FileTask& t,
                     const FolderTree::Found& folder) {
  const auto refuse = [&](const std::string& why) {
    a.problems.push_back(a.shown + ": " + ShownEntryName(e) + ": " + why);
    return false;
  };
  if (const auto mode = e.UnixMode()) t.mode = *mode & 0777;
  const bool root = root_;
  if (root && e.record.owner) t.owner = posix::FileOwner{e.record.owner->uid, e.record.owner->gid};
  if (folder.made) {
    if (tree_.HasFolder(folder.key, t.hostName))
      return refuse("refused: a folder of that name exists");
    return true;
  }
  struct stat st {};
  if (::fstatat(t.dirFd, t.hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISDIR(st.st_mode)) return refuse("refused: a folder of that name exists");
  if (!options_.overwrite) {
    a.skipped.push_back(static_cast<std::uint32_t>(t.entry));
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    if (!posix::TrustedLink(st)) return refuse("refused: the link there is owned by another user");
    auto target = FollowLink(t.dirFd, t.hostName);
    if (!target) return refuse(target.failure().reason);
    if (auto out = tree_.KeptOut(target->folder.get())) return refuse(out->reason);
    st = target->st;
    t.hostName = target->name;
    t.heldFolder = std::make_shared<posix::Fd>(std::move(target->folder));
    t.dirFd = t.heldFolder->get();
  }
  if (!t.mode && S_ISREG(st.st_mode)) t.mode = st.st_mode & 07777;
  if (root && !t.owner && S_ISREG(st.st_mode)) t.owner = posix::FileOwner{st.st_uid, st.st_gid};
  t.replaces = true;
  if (run_.openFiles.Held(st.st_dev, st.st_ino))
    a.replaced.push_back({st.st_dev, st.st_ino, a.tasks.size()});
  return true;
}

// Makes the folders of a checked entry and, for a file, plans its task.
void Batch::Place(ArchiveJob& a, std::size_t entry, bool repeated) {
  if (Superseded(a, entry)) return;  // named in a note already
  const CatalogEntry e = a.catalog.Entry(entry);
  Result<EntryPath> p = CheckName(e, options_.folders);
  if (p && p->file.empty() && !options_.folders) return;  // a folder entry without -d
  const std::string shown = ShownHost(HostPathOf(e).path);
  auto report = [&](const Failure& why) {
    a.problems.push_back(a.shown + ": " + shown + ": " + why.reason);
  };
  if (!p) return report(p.failure());
  if (repeated) return report({"refused: the same name appears earlier in the archive"});
  const auto folder = tree_.Resolve(p->folders);
  if (!folder) return report(folder.failure());
  std::string folderKey;
  for (const auto& f : p->folders) folderKey += (folderKey.empty() ? "" : "/") + UpperAscii(f);
  if (folderKey != lastFolderKey_) {  // the entries of one folder come together
    for (std::size_t at = folderKey.find('/'); at != std::string::npos;
         at = folderKey.find('/', at + 1))
      folders_.Add(std::string_view(folderKey).substr(0, at));
    if (!folderKey.empty()) folders_.Add(folderKey);
    lastFolderKey_ = folderKey;
  }
  const std::string& file = p->file;
  if (file.empty()) return;
  const PathKeys k = KeysOf(*p);
  files_.Add(k.key);
  filesUpper_.Add(k.upper);
  FileTask t{entry, folder->fd, file};
  if (MayWrite(a, e, t, *folder) && !a.Plan(t))
    report({"refused: the run plans more file names than it can hold"});
}

bool Batch::Add(std::unique_ptr<ArchiveJob>& job) {
  const auto repeated = PlanNames(*job);
  if (!repeated) return false;
  job->out << "Archive: " << job->shown << "\n";
  job->tasks.reserve(job->catalog.size());
  for (std::size_t i = 0; i < job->catalog.size(); ++i) Place(*job, i, (*repeated)[i]);
  job->tasks.shrink_to_fit();
  job->taskNames.shrink_to_fit();
  lastFolderKey_.clear();
  for (NameHashes* names : {&files_, &filesUpper_, &folders_}) names->Commit();
  jobs_.push_back(std::move(job));
  return true;
}

void Batch::Work(RunState& run) {
  std::vector<std::uint8_t> buf;
  for (std::size_t n; (n = run.next.fetch_add(1)) < run.order.size();) {
    const RunState::WorkItem& r = run.order[n];
    ArchiveJob& job = *jobs_[r.job];
    const FileTask task = job.TaskOf(r.task);
    const CatalogEntry e = job.catalog.Entry(task.entry);
    if (r.split != 0) {
      SplitEntry& split = *run.splits[r.split - 1];
      if (auto result = ExtractPiece(*job.file, e, task, split, r.piece, buf, run.slots))
        RunState::Keep(run.failures[r.job][r.task], *result);
      continue;
    }
    std::unique_ptr<Failure>& outcome = run.failures[r.job][r.task];
    std::unique_ptr<posix::NewFile> file;
    const Result<> finished = ExtractOne(*job.file, e, task, buf, run.slots, file);
    if (!finished) {
      RunState::Keep(outcome, finished);
      continue;
    }
    run.namers.at(task.dirFd)->Hand(std::move(file), outcome);
  }
}

std::vector<std::string> Batch::Report(std::ostream& out, const RunState& run) {
  std::vector<std::string> problems;
  int lastFolder = -1;
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    ArchiveJob& job = *jobs_[j];
    out << job.out.str();
    for (const std::uint32_t entry : job.skipped)
      out << "  Skipping: " << ShownEntryName(job.catalog.Entry(entry)) << " (exists)\n";
    for (std::size_t t = 0; t < job.tasks.size(); ++t) {
      const std::string shown = ShownEntryName(job.catalog.Entry(job.tasks[t].entry));
      if (const Failure* failure = run.failures[j][t].get()) {
        job.problems.push_back(job.shown + ": " + shown + ": " + failure->reason);
        continue;
      }
      out << " Inflating: " << shown << "\n";
      // Files of one folder come together: each folder is examined once.
      if (job.tasks[t].dirFd != lastFolder) run_.NoteWritten(lastFolder = job.tasks[t].dirFd);
    }
    problems.insert(problems.end(), job.problems.begin(), job.problems.end());
  }
  return problems;
}

// The note for each file about to be replaced that a process holds open:
// a running board keeps reading the file it opened, not the restored one.
void Batch::NoteOpenFiles(std::ostream& err) {
  for (const auto& job : jobs_) {
    for (const ReplacedFile& f : job->replaced) {
      const auto holders = run_.openFiles.Holders(f.dev, f.ino);
      if (holders.empty()) continue;
      const Result<EntryPath> path =
          CheckName(job->catalog.Entry(job->tasks[f.task].entry), options_.folders);
      const std::string shown = DosShown(run_.destination, *path);
      for (const OpenFiles::Holder& h : holders)
        err << HeldOpenNote(shown, h.pid, ShownHost(h.command)) << "\n";
    }
  }
}

bool ArchiveJob::Plan(const FileTask& t) {
  if (taskNames.size() > UINT32_MAX - t.hostName.size() || t.hostName.size() > UINT8_MAX)
    return false;
  PlannedTask p{
      static_cast<std::uint32_t>(t.entry),
      t.dirFd,
      static_cast<std::uint32_t>(taskNames.size()),
      t.mode.value_or(0),
      t.owner ? t.owner->uid : 0,
      t.owner ? t.owner->gid : 0,
      static_cast<std::uint8_t>(t.hostName.size()),
      static_cast<std::uint8_t>((t.mode ? 1 : 0) | (t.owner ? 2 : 0) | (t.replaces ? 4 : 0))};
  taskNames += t.hostName;
  if (t.heldFolder) heldFolders.emplace(tasks.size(), t.heldFolder);
  tasks.push_back(p);
  return true;
}

FileTask ArchiveJob::TaskOf(std::size_t i) const {
  const PlannedTask& p = tasks[i];
  FileTask t{p.entry, p.dirFd, taskNames.substr(p.nameAt, p.nameLength)};
  if (p.flags & 1) t.mode = static_cast<mode_t>(p.mode);
  if (p.flags & 2) t.owner = posix::FileOwner{p.uid, p.gid};
  t.replaces = (p.flags & 4) != 0;
  if (auto held = heldFolders.find(i); held != heldFolders.end()) t.heldFolder = held->second;
  return t;
}

std::vector<std::string> Batch::Run(std::ostream& out, std::ostream& err) {
  NoteOpenFiles(err);
  RunState run;
  std::size_t tasks = 0;
  for (const auto& job : jobs_) tasks += job->tasks.size();
  run.order.reserve(tasks);
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    const ArchiveJob& job = *jobs_[j];
    run.failures.emplace_back(job.tasks.size());
    for (const PlannedTask& t : job.tasks) {
      if (!run.namers.count(t.dirFd)) run.namers.emplace(t.dirFd, std::make_unique<FolderNamer>());
    }
    for (std::uint32_t t = 0; t < job.tasks.size(); ++t) {
      const std::size_t entry = job.tasks[t].entry;
      auto split = job.catalog.HasPieceIndex(entry) ? PlanSplit(job.catalog.Entry(entry)) : nullptr;
      const auto jobIndex = static_cast<std::uint32_t>(j);
      if (!split) {
        run.order.push_back({job.catalog.CompressedSize(entry), jobIndex, t});
        continue;
      }
      const auto& pieces = split->index.pieces;
      run.splits.push_back(std::move(split));
      const auto splitIndex = static_cast<std::uint32_t>(run.splits.size());
      for (std::uint32_t i = 0; i < pieces.size(); ++i)
        run.order.push_back({(run.splits.back()->index.EndBit(i) - pieces[i].startBit) / 8,
                             jobIndex, t, splitIndex, i});
    }
  }
  // The largest first; equal ones in planning order (as a stable sort
  // would keep them, without its buffer of half the items).
  std::sort(run.order.begin(), run.order.end(),
            [](const RunState::WorkItem& a, const RunState::WorkItem& b) {
              return std::make_tuple(b.weight, a.job, a.task, a.piece) <
                     std::make_tuple(a.weight, b.job, b.task, b.piece);
            });
  // The workers share each archive's descriptor and catalogue.
  const unsigned threads =
      std::max(1u, std::min<unsigned>(options_.threads ? options_.threads : UsableCpus(),
                                      static_cast<unsigned>(run.order.size())));
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < threads; ++w) pool.emplace_back([&] { Work(run); });
  Work(run);
  for (auto& th : pool) th.join();
  std::vector<std::string> problems = Report(out, run);
  jobs_.clear();
  return problems;
}

}  // namespace kx::zip
