// Arbitrary stored names through pkunzip's entry-name check. The first
// byte gives the entry's kind (bit 0 a UTF-8 name, 1 a folder, 2 a link,
// 3 encrypted, 4 keep the folders, 5 the rest also gives an exact host
// name, after a NUL); the rest is the name. A name that is taken must come
// out as plain components that cannot leave the destination: none empty,
// "." or "..", none with a '/' or a NUL, and none with a backslash unless
// the exact host name gave it (in a stored name a backslash separates).
// Control, wildcard and colon characters are taken, as the host allows
// them. A path that pkzip encodes must come back exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/entry_names.h"
#include "name_checks.h"
#include "require.h"

namespace {

// A relative host path of valid components is stored so that its stand-in
// is safe and its exact bytes come back.
void CheckEncoding(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return;
  if (path.find('\0') != std::string::npos || path.find("//") != std::string::npos) return;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part == "." || part == "..") return;
    start = end + 1;
  }
  const kx::zip::StoredName stored = kx::zip::EncodeName(path);
  KX_REQUIRE(stored.name.find('\\') == std::string::npos);
  kx::zip::CatalogEntry e;
  e.record.name = stored.name;
  e.record.utf8 = stored.utf8;
  if (!stored.extra.empty()) {
    KX_REQUIRE(stored.extra.size() >= 4);
    e.hostName.emplace(stored.extra.begin() + 4, stored.extra.end());
  }
  const kx::zip::EntryHostPath back = kx::zip::HostPathOf(e);
  KX_REQUIRE(back.path == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned kind = data[0];
  kx::zip::CatalogEntry e;
  std::string name(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (kind & 32) {
    const std::size_t nul = name.find('\0');
    if (nul != std::string::npos) {
      e.hostName = name.substr(nul + 1);
      name.resize(nul);
    }
  }
  CheckEncoding(name);
  e.record.name = name;
  e.record.utf8 = kind & 1;
  e.directory = kind & 2;
  e.link = kind & 4;
  e.encrypted = kind & 8;
  const bool keepFolders = kind & 16;

  kx::fuzz::CheckTakenName(e, keepFolders);
  return 0;
}
