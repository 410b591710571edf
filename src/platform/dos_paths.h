// DOS path parsing and name lookup, shared by the parts of the DOS layer:
// path forms into drive and components, components into host names.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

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
// Whether `path` is `root` or lies below it.
bool IsWithin(const std::string& path, const std::string& root);

struct Parsed {
  int drive = 0;                   // 0 = A
  std::vector<std::string> parts;  // absolute, no . or ..
};

struct Resolved {
  std::string host;
  std::vector<std::string> names;  // the names found on disk, code page 437
};

// Raises 64 for a component DOS refuses (wildcards only when allowed).
void CheckName(const std::string& comp, bool allowWild, std::string_view whole);
// 68 unmapped, 71 root missing (no medium), 72 root not a folder (unformatted).
void CheckDriveRoot(const std::string& root, char letter);
// The host name in `dir` for a code page 437 component: an exact match
// first, then the first case-insensitive match in host name order.
std::optional<std::string> MatchEntry(const std::string& dir, const std::string& comp);

// Parses any DOS path form into a drive and absolute components.
Parsed ParseDos(std::string_view path, char current, const std::array<std::string, 26>& cwd,
                bool allowWildLast);
// Finds the host path of parsed components below a drive's root.
Resolved ResolveParsed(const Parsed& p, const std::string& root, Lookup lookup,
                       std::string_view whole);
// Resolves a path that must name an existing folder: anything missing or
// not a folder is "path not found" (76).
Resolved ResolveFolder(const Parsed& p, const std::string& root, std::string_view whole);

}  // namespace kx::dospath
