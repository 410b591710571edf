#include "backup/full_groups.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/terminal/platform.h"
#include "programs/outside_programs.h"

namespace kx {

unsigned GroupMemoryMiB(std::uint64_t bytes) {
  const std::uint64_t mib = (bytes >> 19) + kLeastGroupMemoryMiB;  // 2 x bytes, in MiB
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(mib, kLeastGroupMemoryMiB, kMostGroupMemoryMiB));
}

unsigned FileListMiB(std::uint64_t files) {
  const std::uint64_t mib = (files * kFileListBytes + (1u << 20) - 1) >> 20;
  return static_cast<unsigned>(std::min<std::uint64_t>(mib, 1u << 20));
}

std::vector<std::string> ArchiverShare(unsigned processors, unsigned memoryMiB,
                                       std::size_t others) {
  const std::uint64_t most = std::max(1u, processors);
  const std::uint64_t half = kGroupsMemoryMiB / 2;
  const std::uint64_t byMemory = (most * memoryMiB + half - 1) / half;
  const std::uint64_t byCount = (2 * most + others) / (others + 1);  // rounded up
  const std::uint64_t workers = std::min(most, std::max<std::uint64_t>({2, byMemory, byCount}));
  return {"PKZIP_WORKERS=" + std::to_string(workers), "PKZIP_MEMORY=" + std::to_string(memoryMiB)};
}

namespace {

// The sizes of this many of a group's files are looked at; a group of more
// gets the largest share, as does one of the bytes that give it.
constexpr std::size_t kSizedFiles = 2000;
constexpr std::uint64_t kSizedBytes = std::uint64_t{kMostGroupMemoryMiB - kLeastGroupMemoryMiB}
                                      << 19;

// What a present group holds, about (the presence test stops at the first
// file): its files, and their bytes as far as the share grows.
struct GroupSize {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The root rows' one file, or the files matching the mask in the group's
// folder: each counted, the first kSizedFiles sized. A folder that cannot
// be read counts nothing; the archiver meets it and names it.
GroupSize SizeOfGroup(const Session& s, const ArchiveSet& set, const SearchResult& search) {
  if (set.source == Source::Root) return {1, search.files.front().size};
  const GroupFolder group = FolderOf(s.settings, s.workDrive, set);
  const HostPathLookup folder = s.pf.dos.LookUpHostPath(group.folder);
  if (!folder) return {};
  const posix::Fd dir(::open(folder.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  GroupSize size;
  for (const posix::FolderEntry& e : posix::FolderEntries(dir)) {
    const std::string name(e.name);
    if (!MatchesDosPattern(group.mask, Utf8ToCp437(name))) continue;
    ++size.files;
    if (size.files > kSizedFiles || size.bytes >= kSizedBytes) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
      size.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  if (size.files > kSizedFiles) size.bytes = std::max(size.bytes, kSizedBytes);
  return size;
}

}  // namespace

FullGroups::FullGroups(Session& s, const std::string& backupDrive,
                       const std::vector<MissingFolder>& missing)
    : s_(s),
      backupDrive_(backupDrive),
      missing_(missing),
      bypass_(BypassCallerLogs(s.settings)),
      processors_(UsableProcessors()),
      batch_(CommandPlatformOf(s.pf)) {
  if (const HostPathLookup work = s.pf.dos.LookUpHostPath("\\KXSAVE")) workFolder_ = work.host;
}

FullGroups::~FullGroups() {
  // A stopped archiver leaves its temporary beside the archive it was to
  // replace (the archive itself is untouched); its lock is gone with it.
  if (batch_.Stop() > 0 && !workFolder_.empty()) posix::RemoveStaleTemporariesIn(workFolder_);
}

void FullGroups::Prepare(std::size_t row) {
  Row& r = rows_[row];
  if (r.searched) return;
  r.searched = true;
  const ArchiveSet& set = kArchiveSets[row];
  r.passedOver = (bypass_ && IsCallerLog(set)) || ReadsMissingFolder(s_, set, missing_);
  if (r.passedOver) return;
  r.search = SearchGroup(s_.pf.dos, s_.settings, set);
  if (r.search.files.empty()) return;
  // A file that cannot be read keeps its copy from the archive on the
  // medium; the line shown and logged is the plain one.
  r.line = FullCommandFor(s_.settings, set);
  r.run = WithLastGoodCopies(r.line, DriveRoot(backupDrive_) + set.archive);
  const GroupSize size = SizeOfGroup(s_, set, r.search);
  r.memoryMiB = GroupMemoryMiB(size.bytes);
  r.reservedMiB = r.memoryMiB + FileListMiB(size.files);
}

// Whether the next present row's archiver may start now: fewer than
// kGroupsAtOnce at work, and its memory with its file list within what
// those at work leave of kGroupsMemoryMiB (the first always starts, so a
// group too large for the bound runs alone, as it would one after another).
// Returns how many are at work, or nothing.
std::optional<std::size_t> FullGroups::MayStart(const Row& next) {
  std::size_t atWork = 0;
  unsigned memory = 0;
  for (const Row& r : rows_) {
    if (!r.ticket || !batch_.AtWork(*r.ticket)) continue;
    ++atWork;
    memory += r.reservedMiB;
  }
  if (atWork == 0 || (atWork < kGroupsAtOnce && memory + next.reservedMiB <= kGroupsMemoryMiB))
    return atWork;
  return std::nullopt;
}

void FullGroups::StartAhead() {
  while (next_ < rows_.size()) {
    Prepare(next_);
    Row& r = rows_[next_];
    if (!r.passedOver && !r.search.files.empty()) {
      const std::optional<std::size_t> others = MayStart(r);
      if (!others) return;
      r.ticket = batch_.Start(r.run, ArchiverShare(processors_, r.memoryMiB, *others));
    }
    ++next_;
  }
}

const SearchResult& FullGroups::Search(std::size_t row) {
  StartAhead();
  Prepare(row);
  return rows_[row].search;
}

CommandResult FullGroups::Compress(std::size_t row) {
  Row& r = rows_[row];
  if (!r.ticket) return RunAndReport(s_, r.line, r.run);
  // While it works, a later group's archiver starts whenever one ends.
  CommandResult result = batch_.Finish(*r.ticket, [this] { StartAhead(); });
  r.ticket.reset();
  return ReportCommand(s_, r.line, std::move(result));
}

}  // namespace kx
