// DOS path parsing and name lookup, shared by the parts of the DOS layer:
// path forms into drive and components, components into host names.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/dos.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx::dospath {

bool IsSeparator(char c);
// The components of a path between its separators (empty ones dropped).
std::vector<std::string> SplitComponents(std::string_view path);
// Applies "." and ".." to a list of components; ".." stays at the root.
void Push(std::vector<std::string>& parts, const std::string& comp);
// "\A\B" from {"A", "B"}; "\" from none.
std::string JoinDos(const std::vector<std::string>& parts);
std::string JoinHost(const std::string& dir, const std::string& name);
// 0 for A: to 25 for Z:, either case; -1 for anything else.
int DriveIndex(char drive);
// The path with every link resolved, or empty when it cannot be.
std::string RealPath(const std::string& path);
// The words a failure's errno is named with in the activity log.
std::string HostReason(int err);
// Whether `path` is `root` or lies below it.
bool IsWithin(const std::string& path, const std::string& root);

struct Parsed {
  int drive = 0;                   // 0 = A
  std::vector<std::string> parts;  // absolute, no . or ..
};

struct Resolved {
  std::string host;
  std::vector<std::string> names;  // the names found on disk, code page 437
  // A descriptor (O_PATH) on what was found, links followed; none for a
  // new name. Through it a search lists folders whose host path is too
  // long for one call.
  posix::Fd fd;
};

// A failure met on the way through the host folders, with what a search
// needs to name it: the errno (0 for the link rule), the host path where it
// happened and the reason in words. `absent` is true when the path is
// simply not there (a missing name or folder, a file on the way): a search
// then finds nothing, where any other failure is a problem it reports.
struct WalkError : RunError {
  WalkError(DosError dosError, const std::string& detail, int errnum, std::string where,
            std::string why, bool missing)
      : RunError(dosError, detail),
        err(errnum),
        host(std::move(where)),
        reason(std::move(why)),
        absent(missing) {}
  int err;
  std::string host;
  std::string reason;
  bool absent;
};

// Raises 64 for a component DOS refuses (wildcards only when allowed).
void CheckName(const std::string& comp, bool allowWild, std::string_view whole);
// 68 unmapped, 71 root missing (no medium), 72 root not a folder (unformatted).
void CheckDriveRoot(const std::string& root, char letter);
// The host name in `dir` for a code page 437 component: an exact match
// first, then the first case-insensitive match in host name order. A
// folder that cannot be listed raises a WalkError.
std::optional<std::string> MatchEntry(const std::string& dir, const std::string& comp);
// The same in the folder open on `dirFd` (O_PATH will do), whose host path
// is `dirHost`.
std::optional<std::string> MatchEntryAt(int dirFd, const std::string& dirHost,
                                        const std::string& comp);

// Parses any DOS path form into a drive and absolute components.
Parsed ParseDos(std::string_view path, char current, const std::array<std::string, 26>& cwd,
                bool allowWildLast);
// Finds the host path of parsed components below a drive's root, walking
// from folder to folder through descriptors. A symbolic link is followed
// wherever it leads when it is trusted (TrustedLink); one owned by another
// user, one that leads nowhere and a loop raise a WalkError naming it. With
// Lookup::NewName a last component that is a trusted link to a file gives
// the file it leads to, so that a write goes through the link.
Resolved ResolveParsed(const Parsed& p, const std::string& root, Lookup lookup,
                       std::string_view whole);
// Resolves a path that must name an existing folder: anything missing or
// not a folder is "path not found" (76).
Resolved ResolveFolder(const Parsed& p, const std::string& root, std::string_view whole);

}  // namespace kx::dospath
