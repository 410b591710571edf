// Arbitrary terminal input through the key decoder. Whatever the bytes, the
// decoder must give only keys a DOS program knows (one character, or NUL
// and a scan code), never more keys than bytes, hold nothing back once a
// timeout has passed, and, when no Esc is among the bytes, give the same
// keys whether they arrive in one read or one byte per read. (With an Esc,
// what came in the same read decides: Esc and a key in one read is Alt with
// that key, an Esc alone is Esc; the keys split reads give are checked as
// the whole read's are.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/devices.h"
#include "platform/terminal/key_decoder.h"
#include "require.h"

namespace {

// Sequences of the kind terminfo entries give, some of them overlapping the
// common forms, so that the known-first and still-growing rules are
// reached. As in real entries, none is the beginning of another: such a
// pair could only be told apart by timing.
std::vector<kx::KeySequence> TerminfoLike() {
  return {
      {"\x1bOA", kx::DosExtendedKey(kx::scan::kUp)},
      {"\x1b[[A", kx::DosExtendedKey(kx::scan::kF1)},
      {"\x1b[11~", kx::DosExtendedKey(kx::scan::kF1)},
      {"\x1b[1;2P", kx::DosExtendedKey(kx::scan::kF11)},
      {"\x1b\x1b", kx::DosExtendedKey(kx::scan::kDel)},
  };
}

bool IsDosKey(const std::string& key) {
  if (key.size() == 1) return key[0] != '\x7f';  // the terminal's Backspace becomes BS
  return key.size() == 2 && key[0] == '\0';
}

// The keys for `bytes` fed `step` bytes at a time, asking for every key
// after each read, then once more after a timeout.
std::vector<std::string> Decode(std::string_view bytes, std::size_t step, bool withTerminfo) {
  kx::KeyDecoder decoder(withTerminfo ? TerminfoLike() : std::vector<kx::KeySequence>{});
  std::vector<std::string> keys;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    decoder.Feed(bytes.substr(at, step));
    while (auto key = decoder.Next()) keys.push_back(*key);
  }
  while (auto key = decoder.Next(true)) keys.push_back(*key);
  KX_REQUIRE(!decoder.Waiting());
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool withTerminfo = data[0] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> whole = Decode(bytes, bytes.size() + 1, withTerminfo);
  KX_REQUIRE(whole.size() <= bytes.size());
  for (const std::string& key : whole) KX_REQUIRE(IsDosKey(key));
  const std::vector<std::string> split = Decode(bytes, 1, withTerminfo);
  KX_REQUIRE(split.size() <= bytes.size());
  for (const std::string& key : split) KX_REQUIRE(IsDosKey(key));
  if (bytes.find('\x1b') == std::string_view::npos) KX_REQUIRE(split == whole);
  return 0;
}
