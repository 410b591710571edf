// Arbitrary bytes through the code page 437 conversions. Host text of any
// kind (malformed UTF-8 included) becomes at most one code page 437 byte
// per input byte; every code page 437 text survives the trip to UTF-8 and
// back (code 0 shows as a blank, so it comes back as one); and names keep
// every byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/os/cp437.h"
#include "require.h"

namespace {

// What a code page 437 text reads as after its glyphs were shown.
std::string AsShown(std::string_view cp437) {
  std::string out(cp437);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string fromHost = kx::Utf8ToCp437(bytes);
  KX_REQUIRE(fromHost.size() <= bytes.size());
  KX_REQUIRE(kx::Utf8ToCp437(kx::Cp437ToUtf8(fromHost)) == AsShown(fromHost));

  const std::string glyphs = kx::Cp437ToUtf8(bytes);
  KX_REQUIRE(glyphs.size() >= bytes.size());
  KX_REQUIRE(kx::Utf8ToCp437(glyphs) == AsShown(bytes));
  KX_REQUIRE(kx::Utf8ToCp437(kx::Cp437NameToUtf8(bytes)) == std::string(bytes));

  const std::string upper = kx::UpperAscii(bytes);
  KX_REQUIRE(upper.size() == bytes.size());
  for (std::size_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    KX_REQUIRE(upper[i] == ((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c));
  }
  return 0;
}
