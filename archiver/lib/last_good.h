// An earlier archive whose entries stand in for files that cannot be read
// now, so that a backup made afresh still holds each file's last good copy
// (pkzip -lARCHIVE; kxvault names the archive on the backup drive).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/archive_reader.h"

namespace kx::zip {

class LastGoodCopies {
 public:
  // `hostPath` is where the archive is; it is opened on first use, so a
  // run in which every file is read costs nothing.
  explicit LastGoodCopies(std::string hostPath) : hostPath_(std::move(hostPath)) {}

  // The entry that holds the copy of a file stored under `name` (its stored
  // path, as PlannedEntry::name), or nullptr when the archive is missing or
  // unusable or has no plain file entry of that name.
  const CatalogEntry* Find(const std::string& name);
  // The archive the entries Find returns are read from (after a Find that
  // returned one).
  const ArchiveHandle& Handle() const { return *handle_; }

 private:
  void Open();
  std::string hostPath_;
  bool opened_ = false;
  std::optional<ArchiveHandle> handle_;
  std::vector<CatalogEntry> catalog_;
  std::map<std::string, std::size_t> byName_;  // stored path (host bytes) -> entry
};

// "10:20:30 on 06-15-2023": an entry's time in local time, as kxvault's log
// gives times and dates.
std::string EntryTimeText(const CatalogEntry& e);

}  // namespace kx::zip
