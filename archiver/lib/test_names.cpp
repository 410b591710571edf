#include "lib/test_names.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "lib/entry_names.h"
#include "platform/os/cp437.h"

namespace kx::zip {
namespace {

// The folders an archive makes, as extraction into an empty destination
// spells them: each by the first entry that leads through it.
class Folders {
 public:
  // The path of `folders` as made ('/' between components, none first),
  // making those not made yet; `made` gets each folder path made here.
  std::string Make(const std::vector<std::string>& folders, std::vector<std::string>& made) {
    std::string upper, spelt;
    for (const std::string& f : folders) {
      upper += (upper.empty() ? "" : "/") + UpperAscii(f);
      auto [it, fresh] = spelling_.try_emplace(upper, spelt + (spelt.empty() ? "" : "/") + f);
      if (fresh) made.push_back(it->second);
      spelt = it->second;
    }
    return spelt;
  }

 private:
  std::map<std::string, std::string> spelling_;  // upper-cased path -> as made
};

// The files an archive writes, by the path each is written to, kept as
// hashes with the entry; the path is worked out again where hashes meet.
class Files {
 public:
  // The earlier entry that writes `path`, if any; notes this one otherwise.
  template <typename PathOf>
  std::optional<std::size_t> Add(const std::string& path, std::size_t entry, const PathOf& pathOf) {
    auto range = byHash_.equal_range(Hash(path));
    for (auto it = range.first; it != range.second; ++it)
      if (pathOf(it->second) == path) return it->second;
    byHash_.emplace(Hash(path), entry);
    return std::nullopt;
  }
  template <typename PathOf>
  std::optional<std::size_t> Find(const std::string& path, const PathOf& pathOf) const {
    auto range = byHash_.equal_range(Hash(path));
    for (auto it = range.first; it != range.second; ++it)
      if (pathOf(it->second) == path) return it->second;
    return std::nullopt;
  }

 private:
  static std::uint64_t Hash(const std::string& s) { return std::hash<std::string_view>{}(s); }
  std::unordered_multimap<std::uint64_t, std::size_t> byHash_;
};

// The kept-out folder an entry's DOS path below the destination leads into.
const NamePlan::KeptOut* KeptOutOf(const NamePlan& plan, const EntryPath& p) {
  if (plan.keepOut.empty()) return nullptr;
  std::string dos = plan.destination;
  for (const auto& f : p.folders)
    dos += (dos.back() == '\\' ? "" : "\\") + UpperAscii(Utf8ToCp437(f));
  if (!p.file.empty()) dos += (dos.back() == '\\' ? "" : "\\") + UpperAscii(Utf8ToCp437(p.file));
  for (const NamePlan::KeptOut& k : plan.keepOut) {
    if (dos == k.path || (dos.starts_with(k.path) && dos[k.path.size()] == '\\')) return &k;
    if (k.path.size() == 3 && dos.starts_with(k.path)) return &k;  // a whole drive: "C:\"
  }
  return nullptr;
}

constexpr const char* kFolderThere = "refused: a folder of that name exists";

}  // namespace

void CheckArchiveNames(const Catalogue& catalog, const NamePlan& plan,
                       std::vector<Result<>>& results) {
  Folders folders;
  Files files;
  std::set<std::string> madeFolders;  // the folders made, as spelt
  // The path an earlier file entry is written to (its folders made already).
  const auto pathOf = [&](std::size_t k) {
    const Result<EntryPath> p = CheckName(catalog.Entry(k), true);
    std::vector<std::string> none;
    const std::string folder = folders.Make(p->folders, none);
    return folder + (folder.empty() ? "" : "/") + p->file;
  };
  for (std::size_t k = 0; k < catalog.size(); ++k) {
    const Result<EntryPath> p = CheckName(catalog.Entry(k), true);
    if (!p) {
      results[k] = p.failure();
      continue;
    }
    if (const NamePlan::KeptOut* out = KeptOutOf(plan, *p)) {
      results[k] = Failure{"refused: " + out->shown + " is kept out"};
      continue;
    }
    std::vector<std::string> made;
    const std::string folder = folders.Make(p->folders, made);
    for (const std::string& m : made) {
      madeFolders.insert(m);
      if (auto file = files.Find(m, pathOf)) results[*file] = Failure{kFolderThere};
    }
    if (p->file.empty()) continue;
    const std::string path = folder + (folder.empty() ? "" : "/") + p->file;
    if (files.Add(path, k, pathOf))
      results[k] = Failure{"refused: the same name appears earlier in the archive"};
    else if (madeFolders.count(path))
      results[k] = Failure{kFolderThere};
  }
}

}  // namespace kx::zip
