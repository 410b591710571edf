#include "backup/full_groups.h"

#include <algorithm>

#include "platform/os/posix.h"
#include "platform/terminal/platform.h"
#include "programs/outside_programs.h"

namespace kx {

std::vector<std::string> ArchiverShare(unsigned processors, std::size_t atOnce) {
  const std::size_t n = std::max<std::size_t>(1, atOnce);
  const std::size_t most = std::max(1u, processors);
  const std::size_t workers = std::min(most, std::max<std::size_t>(2, (2 * most + n - 1) / n));
  return {"PKZIP_WORKERS=" + std::to_string(workers),
          "PKZIP_MEMORY=" + std::to_string(kGroupMemoryMiB)};
}

FullGroups::FullGroups(Session& s, const std::string& backupDrive,
                       const std::vector<MissingFolder>& missing)
    : s_(s),
      backupDrive_(backupDrive),
      missing_(missing),
      bypass_(BypassCallerLogs(s.settings)),
      share_(ArchiverShare(UsableProcessors(), kGroupsAtOnce)),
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
}

void FullGroups::StartAhead() {
  while (next_ < rows_.size() && batch_.Running() < kGroupsAtOnce) {
    Prepare(next_);
    Row& r = rows_[next_++];
    if (!r.passedOver && !r.search.files.empty()) r.ticket = batch_.Start(r.run, share_);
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
