// Arbitrary stored names through pkunzip's entry-name check. The first
// byte gives the entry's kind (bit 0 a UTF-8 name, 1 a folder, 2 a link,
// 3 encrypted, 4 keep the folders); the rest is the name. A name that is
// taken must come out as plain components that cannot leave the
// destination or name a device: none empty, "." or "..", none with a
// separator, colon, control or wildcard character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/entry_names.h"
#include "require.h"

namespace {

void CheckComponent(const std::string& part) {
  KX_REQUIRE(!part.empty() && part != "." && part != "..");
  for (unsigned char c : part) {
    KX_REQUIRE(c >= 0x20 && c != 0x7F);
    KX_REQUIRE(std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) ==
               std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned kind = data[0];
  kx::zip::CatalogEntry e;
  e.record.name.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  e.record.utf8 = kind & 1;
  e.directory = kind & 2;
  e.link = kind & 4;
  e.encrypted = kind & 8;
  const bool keepFolders = kind & 16;

  const auto checked = kx::zip::CheckName(e, keepFolders);
  if (!checked) {
    KX_REQUIRE(!checked.failure().reason.empty());
    return 0;
  }
  KX_REQUIRE(!e.link && !e.encrypted);
  KX_REQUIRE(e.directory == checked->file.empty());
  KX_REQUIRE(keepFolders || checked->folders.empty());
  for (const std::string& folder : checked->folders) CheckComponent(folder);
  if (!e.directory) CheckComponent(checked->file);
  return 0;
}
