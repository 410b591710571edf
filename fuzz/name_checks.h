// What a name that pkunzip's name check takes must be, whatever the entry
// said: folders only when they are kept, a file name unless the entry is a
// folder, and every component plain, so that joining them below the
// destination cannot leave it. A component is never empty, "." or "..",
// and holds no '/' or NUL; it holds a backslash only when the entry's exact
// host name gave it (in a stored name a backslash separates).
#pragma once

#include <string>

#include "lib/entry_names.h"
#include "require.h"

namespace kx::fuzz {

inline void CheckComponent(const std::string& part, bool exact) {
  KX_REQUIRE(!part.empty() && part != "." && part != "..");
  KX_REQUIRE(part.find('/') == std::string::npos && part.find('\0') == std::string::npos);
  KX_REQUIRE(exact || part.find('\\') == std::string::npos);
}

// Runs the name check on `e` and checks what it takes; a refusal must
// give a reason. Returns whether the name was taken.
inline bool CheckTakenName(const kx::zip::CatalogEntry& e, bool keepFolders) {
  const auto checked = kx::zip::CheckName(e, keepFolders);
  if (!checked) {
    KX_REQUIRE(!checked.failure().reason.empty());
    return false;
  }
  KX_REQUIRE(!e.link && !e.encrypted);
  KX_REQUIRE(e.directory == checked->file.empty());
  KX_REQUIRE(keepFolders || checked->folders.empty());
  const bool exact = kx::zip::HostPathOf(e).exact;
  for (const std::string& folder : checked->folders) CheckComponent(folder, exact);
  if (!e.directory) CheckComponent(checked->file, exact);
  return true;
}

}  // namespace kx::fuzz
