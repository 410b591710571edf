#include "lib/test_view.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "lib/archive_reader.h"
#include "lib/archive_writer.h"
#include "lib/commands.h"
#include "lib/entry_names.h"
#include "lib/entry_ranges.h"
#include "lib/extract_file.h"
#include "lib/failure.h"
#include "lib/listing.h"
#include "lib/piece_extraction.h"
#include "lib/test_names.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx::zip {
namespace {

// One archive an argument named, as far as it could be read.
struct Inspected {
  std::string host;
  std::string shown;                  // escaped, for messages
  bool found = true;                  // false: nothing matched the argument
  std::optional<Failure> unreadable;  // why there is no catalogue
  std::optional<ArchiveFile> file;    // read by every worker
  Catalogue catalog;
  std::vector<Result<>> results;  // -t: one per entry
};

// The archive's catalogue, of the entries `names` select.
void ReadCatalog(Inspected& a, EntryPatterns& names) {
  auto archive = OpenCheckedArchive(a.host);
  if (!archive) {
    a.unreadable = archive.failure();
    return;
  }
  a.file.emplace(std::move(archive->file));
  a.catalog = std::move(archive->catalog);
  a.catalog.KeepIf([&names](const CatalogEntry& e) { return names.Select(e); });
}

// Every archive the arguments name, in order, with its catalogue.
std::vector<Inspected> Gather(const std::vector<std::string>& specs, EntryPatterns& names,
                              const ArchiveFinder& find, const Dos& dos) {
  std::vector<Inspected> archives;
  for (const auto& given : specs) {
    const std::string spec = WithZipExtension(given);
    const FoundArchives found = find(spec);
    for (const FoundArchives::Problem& p : found.problems)
      archives.push_back({"", p.shown, false, Failure{p.reason}, {}, {}, {}});
    if (found.files.empty() && found.problems.empty()) {
      archives.push_back(
          {"", Shown(dos.FullDosPath(spec)), false, Failure{"archive not found"}, {}, {}, {}});
    }
    for (const auto& f : found.files) {
      archives.push_back({f.hostPath, Shown(f.dosPath), true, std::nullopt, {}, {}, {}});
      ReadCatalog(archives.back(), names);
    }
  }
  return archives;
}

// Decodes one entry into `sink` and checks what extraction checks of its
// data: that it decodes, and its size and CRC-32 (its name is checked
// before, by CheckArchiveNames).
Result<> TestEntry(const ArchiveFile& archive, const CatalogEntry& e, int sink,
                   std::vector<std::uint8_t>& buf, Bzip2Slots& slots) {
  if (e.directory) return {};
  Written w;
  if (auto decoded = DecodeEntry(archive, e, sink, buf, slots, w); !decoded) return decoded;
  if (w.total != e.record.size)
    return Failure{"damaged: size mismatch (" + std::to_string(w.total) + " bytes, " +
                   std::to_string(e.record.size) + " expected)"};
  if (w.crc != e.record.crc) return Failure{"damaged: CRC error"};
  return {};
}

// The entries of every archive on one pool of workers. The work goes
// archive by archive, the largest entries of each first; the archives go
// in the order of their largest entries, largest
// first, so that the longest decoding starts at once rather than after
// the small entries of the archives before it by name. An entry written in
// pieces is tested piece by piece, the pieces spread over the workers.
struct TestRun {
  // An entry tested whole, or one piece of an entry written in pieces:
  // kept small, since an archive may hold many entries.
  struct Item {
    std::uint32_t archive, entry;
    std::uint32_t split;  // 1 + the entry's place in splits; 0: tested whole
    std::uint32_t piece;
  };
  std::vector<Inspected>& archives;
  int sink;
  std::vector<Item> order = {};
  std::vector<std::unique_ptr<SplitEntry>> splits = {};
  std::atomic<std::size_t> next{0};
  Bzip2Slots slots = {};

  // The compressed bytes an item decodes, for ordering the work.
  std::uint64_t Weight(const Item& x) const {
    return x.split != 0 ? PieceWeight(*splits[x.split - 1], x.piece)
                        : archives[x.archive].catalog.CompressedSize(x.entry);
  }
};

// Queues an entry: whole, or piece by piece when it has a piece index.
void Queue(TestRun& run, std::size_t archive, std::size_t entry) {
  const auto a = static_cast<std::uint32_t>(archive), k = static_cast<std::uint32_t>(entry);
  const Catalogue& catalog = run.archives[archive].catalog;
  std::unique_ptr<SplitEntry> split;
  if (catalog.HasPieceIndex(entry)) {
    const CatalogEntry e = catalog.Entry(entry);
    if (!e.directory) split = PlanSplit(e);
  }
  if (!split) {
    run.order.push_back({a, k, 0, 0});
    return;
  }
  const auto pieces = static_cast<std::uint32_t>(split->index.pieces.size());
  run.splits.push_back(std::move(split));
  const auto at = static_cast<std::uint32_t>(run.splits.size());
  for (std::uint32_t i = 0; i < pieces; ++i) run.order.push_back({a, k, at, i});
}

void TestWorker(TestRun& run) {
  std::vector<std::uint8_t> buf;
  for (std::size_t n; (n = run.next.fetch_add(1)) < run.order.size();) {
    const TestRun::Item& item = run.order[n];
    Inspected& a = run.archives[item.archive];
    const CatalogEntry e = a.catalog.Entry(item.entry);
    if (item.split != 0) {
      const auto whole = [&] { return TestEntry(*a.file, e, run.sink, buf, run.slots); };
      if (auto r = TestPiece(*a.file, e, *run.splits[item.split - 1], item.piece, run.slots, whole))
        a.results[item.entry] = std::move(*r);
      continue;
    }
    a.results[item.entry] = TestEntry(*a.file, e, run.sink, buf, run.slots);
  }
}

Result<> TestAll(std::vector<Inspected>& archives, unsigned threads) {
  posix::Fd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!sink) return ErrnoFailure("cannot open /dev/null: ", errno);
  TestRun run{archives, sink.get()};
  std::vector<std::uint64_t> largestEntry(archives.size(), 0);
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const Catalogue& catalog = archives[i].catalog;
    for (std::size_t k = 0; k < catalog.size(); ++k)
      largestEntry[i] = std::max(largestEntry[i], catalog.Size(k));
  }
  std::vector<std::size_t> archiveOrder(archives.size());
  for (std::size_t i = 0; i < archives.size(); ++i) archiveOrder[i] = i;
  std::stable_sort(archiveOrder.begin(), archiveOrder.end(),
                   [&](std::size_t x, std::size_t y) { return largestEntry[x] > largestEntry[y]; });
  for (const std::size_t i : archiveOrder) {
    Inspected& a = archives[i];
    a.results.resize(a.catalog.size());
    const std::size_t first = run.order.size();
    for (std::size_t k = 0; k < a.catalog.size(); ++k)
      if (a.results[k]) Queue(run, i, k);  // a refused name is not decoded
    // The largest first; equal ones in queueing order (as a stable sort
    // would keep them, without its buffer of half the items).
    std::sort(run.order.begin() + static_cast<std::ptrdiff_t>(first), run.order.end(),
              [&run](const TestRun::Item& x, const TestRun::Item& y) {
                return std::make_tuple(run.Weight(y), x.entry, x.piece) <
                       std::make_tuple(run.Weight(x), y.entry, y.piece);
              });
  }
  const std::size_t wanted = threads ? threads : UsableCpus();
  const auto workers =
      static_cast<unsigned>(std::max<std::size_t>(1, std::min(wanted, run.order.size())));
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back([&run] { TestWorker(run); });
  TestWorker(run);
  for (auto& th : pool) th.join();
  return {};
}

// Prints each archive's lines (its entries' results with -t, its listing
// with -v) and returns the problems, in archive order.
std::vector<std::string> Report(const std::vector<Inspected>& archives, bool test,
                                std::ostream& out) {
  std::vector<std::string> problems;
  for (const Inspected& a : archives) {
    if (a.unreadable) {
      problems.push_back(a.shown + ": " + a.unreadable->reason);
      continue;
    }
    if (!test) {
      ListArchive(out, a.shown, a.catalog);
      continue;
    }
    out << "Archive: " << a.shown << "\n";
    for (std::size_t k = 0; k < a.catalog.size(); ++k) {
      const std::string name = ShownEntryName(a.catalog.Entry(k));
      const Result<>& r = a.results[k];
      out << "   Testing: " << name << "  " << (r ? "OK" : ShownHost(r.failure().reason)) << "\n";
      if (!r) problems.push_back(a.shown + ": " + name + ": " + r.failure().reason);
    }
  }
  return problems;
}

// The destination and kept-out folders of -t as absolute DOS paths in
// capitals, without a closing backslash (but for a drive's root).
NamePlan PlanOf(const InspectOptions& o, const Dos& dos) {
  const auto full = [&dos](const std::string& path) {
    std::string f = UpperAscii(path);
    try {
      f = UpperAscii(dos.FullDosPath(path));
    } catch (const RunError&) {
    }
    while (f.size() > 3 && f.back() == '\\') f.pop_back();
    return f;
  };
  NamePlan plan{full(o.destination), {}};
  for (const std::string& k : o.keepOut) {
    const std::string path = full(k);
    plan.keepOut.push_back({path, Shown(path)});
  }
  return plan;
}

}  // namespace

bool ApplyInspectOption(const std::string& text, InspectOptions& o) {
  const std::string t = Lower(text);
  if (t == "t")
    o.test = true;
  else if (t == "v")
    o.view = true;
  else
    return false;
  return true;
}

int RunInspection(const InspectOptions& o, const std::vector<std::string>& specs,
                  EntryPatterns& names, unsigned threads, const ArchiveFinder& find, const Dos& dos,
                  std::ostream& out, std::ostream& err) {
  if (o.test && o.view) {
    err << "pkunzip: -t and -v cannot be combined\n";
    return 2;
  }
  std::vector<Inspected> archives = Gather(specs, names, find, dos);
  if (ReportUnmatched(names, archives.size(), err)) return 1;
  if (o.test) {
    const NamePlan plan = PlanOf(o, dos);
    for (Inspected& a : archives) {
      a.results.resize(a.catalog.size());
      CheckArchiveNames(a.catalog, plan, a.results);
    }
    if (auto tested = TestAll(archives, threads); !tested) {
      err << "pkunzip: " << ShownHost(tested.failure().reason) << "\n";
      return 1;
    }
  }
  const std::vector<std::string> problems = Report(archives, o.test, out);
  const auto archiveCount = static_cast<std::size_t>(
      std::count_if(archives.begin(), archives.end(), [](const Inspected& a) { return a.found; }));
  const std::string inArchives = " in " + Counted(archiveCount, "archive", "archives");
  if (o.test) {
    out << (problems.empty() ? "No errors" : Counted(problems.size(), "error", "errors"))
        << " detected" << inArchives << "\n";
  }
  for (const auto& p : problems) err << "pkunzip: " << ShownHost(p) << "\n";
  if (problems.empty()) return 0;
  err << "pkunzip: " << Counted(problems.size(), "problem", "problems") << inArchives << "\n";
  return 1;
}

}  // namespace kx::zip
