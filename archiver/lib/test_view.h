// pkunzip -t and -v: testing every entry of archives without writing
// anything, and listing them.
//
//   pkunzip -t [-kFOLDER] ARCHIVE... [DESTINATION]
//                           decodes every entry (stored, deflate, bzip2)
//                           and checks its size and CRC-32 and that
//                           extraction would take its name (test_names.h:
//                           also a repeated name, a file where a folder
//                           goes, a name no Linux file system holds, a
//                           name leading into FOLDER below DESTINATION,
//                           the current folder unless given); one line per
//                           entry, "   Testing: NAME  OK" or
//                           "   Testing: NAME  REASON", then a last line
//                           "No errors detected in N archives" or
//                           "E errors detected in N archives"
//   pkunzip -v ARCHIVE...   lists every entry (see ListArchive)
//
// The archives are named as for extraction: each argument one file or a
// wildcard (D:\*.ZIP, every match in name order), ".ZIP" added to a name
// without an extension. The exit status follows extraction's: 0 when all
// is well, 1 after any problem, 2 for a bad command line. Every problem is
// one line on standard error, in archive order,
//   pkunzip: ARCHIVE: archive not found
//   pkunzip: ARCHIVE: not read: REASON          (a link owned by another user...)
//   pkunzip: ARCHIVE: not a valid archive: REASON
//   pkunzip: ARCHIVE: ENTRY: REASON              (-t only)
// followed by the summary line "pkunzip: P problems in N archives". Names
// are printed escaped (see ShownHost).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/entry_patterns.h"
#include "platform/os/dos.h"

namespace kx::zip {

struct InspectOptions {
  bool test = false;  // -t
  bool view = false;  // -v
  bool Any() const { return test || view; }
  // -t: the destination extraction would write into (a DOS path) and the
  // -k folders (DOS paths), for the names that would lead into one.
  std::string destination = ".";
  std::vector<std::string> keepOut = {};
};

// Takes "t" or "v" (the option's text after its prefix, in either case);
// false for any other option.
bool ApplyInspectOption(const std::string& text, InspectOptions& o);

// The archives one argument names, as extraction finds them, and those it
// names that cannot be read (a link owned by another user, one leading
// nowhere, a folder that cannot be searched), each with its DOS path
// (escaped) and the reason.
struct FoundArchives {
  struct Problem {
    std::string shown, reason;
  };
  std::vector<FoundFile> files;
  std::vector<Problem> problems;
};
using ArchiveFinder = std::function<FoundArchives(const std::string& spec)>;

// Tests or lists the entries that `names` select of the archives the
// arguments name, with up to `threads` workers for -t (0: every usable
// processor); returns the exit status. A name that matches no entry is
// reported ("pkunzip: NAME: no entry matches this name") and nothing is
// tested or listed.
int RunInspection(const InspectOptions& o, const std::vector<std::string>& specs,
                  EntryPatterns& names, unsigned threads, const ArchiveFinder& find, const Dos& dos,
                  std::ostream& out, std::ostream& err);

}  // namespace kx::zip
