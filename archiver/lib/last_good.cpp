/*
 * Finds an earlier archive's entries by stored name: the first lookup opens the archive and
 * indexes its unencrypted plain files, and later ones only consult that map.
 */
#include "lib/last_good.h"

#include <ctime>

#include "lib/entry_names.h"

namespace kx::zip {

void LastGoodCopies::Open() {
  // Set before the attempt, so an archive that cannot be opened is tried once only; the map then
  // stays empty and every lookup gives nullptr.
  opened_ = true;
  auto handle = ArchiveHandle::Open(hostPath_);
  if (!handle) return;
  auto catalog = handle->Catalog();
  if (!catalog) return;
  handle_.emplace(std::move(*handle));
  catalog_ = std::move(*catalog);
  for (std::size_t i = 0; i < catalog_.size(); ++i) {
    const CatalogEntry& e = catalog_[i];
    if (e.directory || e.link || e.encrypted) continue;
    byName_.emplace(HostPathOf(e).path, i);  // the first of duplicate names
  }
}

const CatalogEntry* LastGoodCopies::Find(const std::string& name) {
  if (!opened_) Open();
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &catalog_[it->second];
}

std::string EntryTimeText(const CatalogEntry& e) {
  std::tm tm{};
  const std::time_t t = e.record.mtime;
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%H:%M:%S on %m-%d-%Y", &tm);
  return text;
}

}  // namespace kx::zip
