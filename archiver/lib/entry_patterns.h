// The entry names given to pkunzip after the archive and the destination:
// each an entry's name as pkunzip -v shows it, or a wildcard of one.
//
// A name and an entry are compared folder by folder, '/' and '\' both
// separating folders (at the start and end they are ignored), so that
// "KX\USERS.DAT" and "kx/users.dat" both name the entry KX/USERS.DAT.
// Letters compare without regard to case, also outside ASCII ("Ä" and "ä").
// Wildcards follow the DOS rules within each folder's name: '*' stands for
// the rest of the name or of the extension, '?' for one character, so
// "KX/*.DAT" takes every .DAT file in KX and "KX/WORK/*.*" every file of
// KX/WORK, none in the folders below it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/archive_reader.h"

namespace kx::zip {

// Whether the entry name as shown (ShownEntryName) matches the pattern
// (host text, UTF-8 as typed).
bool MatchesEntryPattern(std::string_view pattern, std::string_view shownName);

// The names of one run, and which of them have matched an entry so far.
class EntryPatterns {
 public:
  explicit EntryPatterns(std::vector<std::string> names);

  bool Empty() const { return names_.empty(); }
  // Whether the run takes the entry: always when no names were given,
  // otherwise when one matches it (each that does is marked as matched).
  bool Select(const CatalogEntry& e);
  // The names that matched no entry, as typed, in the order given.
  std::vector<std::string> Unmatched() const;

 private:
  std::vector<std::string> names_;
  std::vector<bool> matched_;
};

// Reports each name that matched no entry of the `archives` read
// ("pkunzip: NAME: no entry matches this name"), then the summary line;
// returns whether there was any.
bool ReportUnmatched(const EntryPatterns& names, std::size_t archives, std::ostream& err);

}  // namespace kx::zip
