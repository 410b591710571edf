#include "lib/archive_choice.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/entry_names.h"
#include "platform/os/cp437.h"

namespace kx::zip {

std::vector<bool> OfTheSet(const std::vector<std::string>& names,
                           const std::vector<std::string>& setNames) {
  std::vector<bool> of(names.size());
  for (const std::string& wanted : setNames) {
    const auto exact = std::find(names.begin(), names.end(), wanted);
    if (exact != names.end()) {
      of[static_cast<std::size_t>(exact - names.begin())] = true;
      continue;
    }
    const std::string upper = UpperAscii(wanted);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (UpperAscii(names[i]) == upper) of[i] = true;
  }
  return of;
}

namespace {

// An entry that writes a file, by the hash of its planning key; the key
// itself is worked out again only where two hashes meet, so that a run of
// many entries keeps 16 bytes for each.
struct Ref {
  std::uint64_t hash;
  std::uint32_t archive, entry;
};

// A note, placed in run order by the archive and entry not taken.
struct Note {
  std::uint32_t archive, entry;
  std::string text;
};

class Chooser {
 public:
  Chooser(const std::vector<ChoiceArchive>& archives, bool folders, const std::string& dest)
      : archives_(archives), folders_(folders), dest_(dest) {}

  std::vector<std::string> Run();

 private:
  CatalogEntry EntryOf(const Ref& r) const {
    return archives_[r.archive].job->catalog.Entry(r.entry);
  }
  std::time_t MtimeOf(const Ref& r) const {
    return archives_[r.archive].job->catalog.Mtime(r.entry);
  }
  void Decide(const std::vector<std::pair<std::string, Ref>>& group);
  void Resolve(std::vector<Ref>::const_iterator first, std::vector<Ref>::const_iterator last);

  const std::vector<ChoiceArchive>& archives_;
  bool folders_;
  const std::string& dest_;
  std::vector<Note> notes_;
};

// Whether archive `a`'s entry wins over archive `b`'s: the set first, then
// the newer time, then the later archive.
bool Wins(const ChoiceArchive& a, std::time_t ta, std::uint32_t ia, const ChoiceArchive& b,
          std::time_t tb, std::uint32_t ib) {
  return std::make_tuple(a.ofTheSet, ta, ia) > std::make_tuple(b.ofTheSet, tb, ib);
}

// One file's entries (archive and entry order), from two archives or more.
void Chooser::Decide(const std::vector<std::pair<std::string, Ref>>& group) {
  Ref winner = group.front().second;
  for (const auto& [key, r] : group) {
    if (Wins(archives_[r.archive], MtimeOf(r), r.archive, archives_[winner.archive],
             MtimeOf(winner), winner.archive))
      winner = r;
  }
  const ChoiceArchive& w = archives_[winner.archive];
  const Result<EntryPath> path = CheckName(EntryOf(winner), folders_);
  const std::string file = DosShown(dest_, *path);
  std::uint32_t noted = winner.archive;
  for (const auto& [key, r] : group) {
    if (r.archive == winner.archive) continue;
    ArchiveJob& loser = *archives_[r.archive].job;
    loser.superseded.resize(loser.catalog.size());
    loser.superseded[r.entry] = true;
    if (r.archive == noted) continue;  // one note for each archive
    noted = r.archive;
    const char* why = w.ofTheSet && !archives_[r.archive].ofTheSet ? "of the archive set"
                      : MtimeOf(winner) > MtimeOf(r)               ? "the newer entry"
                                                     : "equal times: the later archive";
    notes_.push_back({r.archive, r.entry,
                      "note: " + file + " is in " + w.job->shown + " and " + loser.shown +
                          ": extracted from " + w.job->shown + " (" + why + ")"});
  }
}

// Entries of one hash: grouped by their exact keys, each group of two
// archives or more decided.
void Chooser::Resolve(std::vector<Ref>::const_iterator first,
                      std::vector<Ref>::const_iterator last) {
  std::vector<std::pair<std::string, Ref>> keyed;
  for (auto it = first; it != last; ++it)
    keyed.emplace_back(KeysOf(*CheckName(EntryOf(*it), folders_)).key, *it);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto begin = keyed.begin(); begin != keyed.end();) {
    auto end =
        std::find_if(begin, keyed.end(), [&](const auto& k) { return k.first != begin->first; });
    if (begin->second.archive != std::prev(end)->second.archive) Decide({begin, end});
    begin = end;
  }
}

std::vector<std::string> Chooser::Run() {
  std::vector<Ref> refs;
  for (std::uint32_t a = 0; a < archives_.size(); ++a) {
    const Catalogue& catalog = archives_[a].job->catalog;
    for (std::uint32_t i = 0; i < catalog.size(); ++i) {
      const Result<EntryPath> p = CheckName(catalog.Entry(i), folders_);
      if (!p || p->file.empty()) continue;  // refused, or a folder
      refs.push_back({std::hash<std::string_view>{}(KeysOf(*p).key), a, i});
    }
  }
  std::sort(refs.begin(), refs.end(), [](const Ref& x, const Ref& y) {
    return std::tie(x.hash, x.archive, x.entry) < std::tie(y.hash, y.archive, y.entry);
  });
  for (auto begin = refs.cbegin(); begin != refs.cend();) {
    auto end =
        std::find_if(begin, refs.cend(), [&](const Ref& r) { return r.hash != begin->hash; });
    if (begin->archive != std::prev(end)->archive) Resolve(begin, end);
    begin = end;
  }
  std::sort(notes_.begin(), notes_.end(), [](const Note& x, const Note& y) {
    return std::tie(x.archive, x.entry) < std::tie(y.archive, y.entry);
  });
  std::vector<std::string> texts;
  for (Note& n : notes_) texts.push_back(std::move(n.text));
  return texts;
}

}  // namespace

std::vector<std::string> ChooseArchives(const std::vector<ChoiceArchive>& archives, bool folders,
                                        const std::string& destination) {
  if (archives.size() < 2) return {};
  return Chooser(archives, folders, destination).Run();
}

}  // namespace kx::zip
