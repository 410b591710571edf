#include "lib/extract_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "lib/archive_writer.h"
#include "lib/commands.h"
#include "lib/piece_extraction.h"
#include "platform/cp437.h"

namespace kx::zip {

struct Batch::RunState {
  // One unit of work: a whole entry, or one piece of a split entry.
  struct WorkItem {
    std::size_t job, task;
    std::uint64_t weight;
    SplitEntry* split = nullptr;
    std::size_t piece = 0;
  };
  std::vector<WorkItem> order;  // the largest first
  std::vector<std::unique_ptr<SplitEntry>> splits;
  std::vector<std::vector<Result<>>> results;  // per job and task
  std::atomic<std::size_t> next{0};
  std::mutex openLock;
  Bzip2Slots slots;
};

std::optional<std::vector<Batch::Planned>> Batch::PlanNames(const ArchiveJob& job) const {
  std::vector<Planned> planned;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < job.catalog.size(); ++i) {
    Result<EntryPath> p = CheckName(job.catalog[i], options_.folders);
    if (!p) {
      planned.push_back({i, std::move(p), {}, {}});
      continue;
    }
    if (p->file.empty() && !options_.folders) continue;  // a folder entry without -d
    std::string key;
    for (const auto& f : p->folders) {
      key += UpperAscii(f);
      if (filesUpper_.count(key))
        return std::nullopt;  // a folder where an earlier archive puts a file
      key += "/";
    }
    std::string upper = key + UpperAscii(p->file);
    key += p->file;
    if (!seen.insert(key).second) {
      p = Failure{"refused: the same name appears earlier in the archive"};
      key.clear();
    } else if (!p->file.empty() && (files_.count(key) || folders_.count(upper))) {
      return std::nullopt;
    }
    planned.push_back({i, std::move(p), std::move(key), std::move(upper)});
  }
  return planned;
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
    return Failure{std::string("cannot follow the link there: ") + std::strerror(errno)};
  }
  const std::string path(real);
  std::free(real);
  LinkTarget t;
  t.name = path.substr(path.rfind('/') + 1);
  t.folder.reset(::open(posix::ParentFolder(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!t.folder || ::fstatat(t.folder.get(), t.name.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0)
    return Failure{std::string("cannot follow the link there: ") + std::strerror(errno)};
  if (!S_ISREG(t.st.st_mode)) return Failure{"refused: the link there leads to no file"};
  return t;
}

// The DOS path of an entry's file below the destination, escaped.
std::string DosShown(const std::string& dest, const EntryPath& path) {
  std::string s = dest;
  for (const auto& f : path.folders) s += (s.empty() || s.back() == '\\' ? "" : "\\") + f;
  s += (s.empty() || s.back() == '\\' ? "" : "\\") + path.file;
  return ShownHost(s);
}

}  // namespace

// Whether the file may be written where its name is taken already: not
// over a folder, and only with -o. A trusted link there is written
// through to the file it leads to; the mode of a replaced regular file is
// kept unless the entry brings its own.
bool Batch::MayWrite(ArchiveJob& a, const CatalogEntry& e, const EntryPath& path, FileTask& t) {
  const auto refuse = [&](const std::string& why) {
    a.problems.push_back(a.shown + ": " + t.shown + ": " + why);
    return false;
  };
  if (const auto mode = e.UnixMode()) t.mode = *mode & 0777;
  struct stat st {};
  if (::fstatat(t.dirFd, t.hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISDIR(st.st_mode)) return refuse("refused: a folder of that name exists");
  if (!options_.overwrite) {
    a.out << "  Skipping: " << t.shown << " (exists)\n";
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    if (!posix::TrustedLink(st)) return refuse("refused: the link there is owned by another user");
    auto target = FollowLink(t.dirFd, t.hostName);
    if (!target) return refuse(target.failure().reason);
    st = target->st;
    t.hostName = target->name;
    t.heldFolder = std::make_shared<posix::Fd>(std::move(target->folder));
    t.dirFd = t.heldFolder->get();
  }
  if (!t.mode && S_ISREG(st.st_mode)) t.mode = st.st_mode & 07777;
  a.replaced.push_back({st.st_dev, st.st_ino, DosShown(run_.destination, path)});
  return true;
}

// Makes the folders of a planned entry and, for a file, plans its task.
void Batch::Place(ArchiveJob& a, const Planned& p) {
  const CatalogEntry& e = a.catalog[p.entry];
  const std::string shown = ShownHost(HostPathOf(e).path);
  auto report = [&](const Failure& why) {
    a.problems.push_back(a.shown + ": " + shown + ": " + why.reason);
  };
  if (!p.path) return report(p.path.failure());
  const auto folder = tree_.Resolve(p.path->folders);
  if (!folder) return report(folder.failure());
  std::string folderKey;
  for (const auto& f : p.path->folders) {
    if (!folderKey.empty()) folderKey += "/";
    folderKey += UpperAscii(f);
    folders_.insert(folderKey);
  }
  const std::string& file = p.path->file;
  if (file.empty()) return;
  files_.insert(p.key);
  filesUpper_.insert(p.upper);
  FileTask t{p.entry, folder->fd, file, shown};
  if (MayWrite(a, e, *p.path, t)) a.tasks.push_back(std::move(t));
}

bool Batch::Add(std::unique_ptr<ArchiveJob>& job) {
  const auto planned = PlanNames(*job);
  if (!planned) return false;
  job->out << "Archive: " << job->shown << "\n";
  for (const auto& p : *planned) Place(*job, p);
  jobs_.push_back(std::move(job));
  return true;
}

namespace {

// The handle a worker reads a job's archive through: libzip's archives are
// not shared between threads, so each worker opens its own, keeping a few
// open at a time. Null when the archive cannot be opened again.
::zip* WorkerHandle(std::map<std::size_t, ArchiveHandle>& own, std::size_t job,
                    const std::string& host, std::mutex& openLock) {
  if (auto it = own.find(job); it != own.end()) return it->second.get();
  if (own.size() >= 8) own.clear();
  std::lock_guard lock(openLock);
  auto opened = ArchiveHandle::Open(host);
  if (!opened) return nullptr;
  return own.emplace(job, std::move(*opened)).first->second.get();
}

}  // namespace

void Batch::Work(RunState& run, bool onMainThread) {
  std::map<std::size_t, ArchiveHandle> own;
  std::vector<std::uint8_t> buf;
  for (std::size_t n; (n = run.next.fetch_add(1)) < run.order.size();) {
    const RunState::WorkItem& r = run.order[n];
    ArchiveJob& job = *jobs_[r.job];
    ::zip* za = onMainThread ? job.main->get() : WorkerHandle(own, r.job, job.host, run.openLock);
    const FileTask& task = job.tasks[r.task];
    const CatalogEntry& e = job.catalog[task.entry];
    if (r.split != nullptr) {
      if (auto result = ExtractPiece(za, e, task, *r.split, r.piece, buf, run.slots))
        run.results[r.job][r.task] = std::move(*result);
      continue;
    }
    run.results[r.job][r.task] = za == nullptr ? Failure{"cannot reopen the archive"}
                                               : ExtractOne(za, e, task, buf, run.slots);
  }
}

std::vector<std::string> Batch::Report(std::ostream& out, const RunState& run) {
  std::vector<std::string> problems;
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    ArchiveJob& job = *jobs_[j];
    out << job.out.str();
    for (std::size_t t = 0; t < job.tasks.size(); ++t) {
      const Result<>& result = run.results[j][t];
      if (result)
        out << " Inflating: " << job.tasks[t].shown << "\n";
      else
        job.problems.push_back(job.shown + ": " + job.tasks[t].shown + ": " +
                               result.failure().reason);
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
      for (const OpenFiles::Holder& h : run_.openFiles.Holders(f.dev, f.ino))
        err << "pkunzip: note: " << f.shown << " is open in process " << h.pid << " ("
            << ShownHost(h.command) << "); restart it to see the restored file\n";
    }
  }
}

std::vector<std::string> Batch::Run(std::ostream& out, std::ostream& err) {
  NoteOpenFiles(err);
  RunState run;
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    const ArchiveJob& job = *jobs_[j];
    run.results.emplace_back(job.tasks.size());
    for (std::size_t t = 0; t < job.tasks.size(); ++t) {
      const CatalogEntry& e = job.catalog[job.tasks[t].entry];
      auto split = PlanSplit(e);
      if (!split) {
        run.order.push_back({j, t, e.record.compressedSize});
        continue;
      }
      const auto& pieces = split->index.pieces;
      for (std::size_t i = 0; i < pieces.size(); ++i)
        run.order.push_back(
            {j, t, (split->index.EndBit(i) - pieces[i].startBit) / 8, split.get(), i});
      run.splits.push_back(std::move(split));
    }
  }
  std::stable_sort(
      run.order.begin(), run.order.end(),
      [](const RunState::WorkItem& a, const RunState::WorkItem& b) { return a.weight > b.weight; });
  const unsigned threads =
      std::max(1u, std::min<unsigned>(options_.threads ? options_.threads : UsableCpus(),
                                      static_cast<unsigned>(run.order.size())));
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < threads; ++w) pool.emplace_back([&] { Work(run, false); });
  Work(run, true);
  for (auto& th : pool) th.join();
  std::vector<std::string> problems = Report(out, run);
  jobs_.clear();
  return problems;
}

}  // namespace kx::zip
