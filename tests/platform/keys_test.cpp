#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/terminal/key_decoder.h"

namespace kx {
namespace {

std::vector<std::string> DecodeAll(KeyDecoder& d, std::string_view bytes, bool thenTimeout = true) {
  d.Feed(bytes);
  std::vector<std::string> keys;
  while (auto k = d.Next()) keys.push_back(*k);
  if (thenTimeout) {
    while (auto k = d.Next(true)) keys.push_back(*k);
  }
  return keys;
}

std::string X(unsigned char s) { return DosExtendedKey(s); }

TEST(KeyDecoder, CommonSequences) {
  struct Case {
    const char* bytes;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"\x1b[A", {X(0x48)}},
      {"\x1b[B", {X(0x50)}},
      {"\x1b[C", {X(0x4D)}},
      {"\x1b[D", {X(0x4B)}},
      {"\x1bOA", {X(0x48)}},
      {"\x1bOD", {X(0x4B)}},
      {"\x1b[H", {X(0x47)}},
      {"\x1b[F", {X(0x4F)}},
      {"\x1b[1~", {X(0x47)}},
      {"\x1b[4~", {X(0x4F)}},
      {"\x1b[2~", {X(0x52)}},
      {"\x1b[3~", {X(0x53)}},
      {"\x1b[5~", {X(0x49)}},
      {"\x1b[6~", {X(0x51)}},
      {"\x1bOP", {X(0x3B)}},
      {"\x1bOS", {X(0x3E)}},
      {"\x1b[15~", {X(0x3F)}},
      {"\x1b[21~", {X(0x44)}},
      {"\x1b[23~", {X(0x85)}},
      {"\x1b[24~", {X(0x86)}},
      {"\x1b[[A", {X(0x3B)}},
      {"\x1b[1;5C", {X(0x4D)}},
      {"\x1b[3;2~", {X(0x53)}},
      {"\r", {"\r"}},
      {"\x7f", {"\b"}},
      {"\b", {"\b"}},
      {"ab", {"a", "b"}},
      {"\xe9", {"\xe9"}},
      {"\x1b", {"\x1b"}},  // lone Esc after the timeout
      {"\x1b\x1b[A", {"\x1b", X(0x48)}},
      {"\x1bx", {"\x1b", "x"}},
      {"\x1b[Z", {}},  // a key DOS has no code for
      {"\x1b[200~y", {"y"}},
      {"\x1b[", {"\x1b", "["}},  // cut short, then the timeout
      {"a\x1b[Ab\x1b[6~", {"a", X(0x48), "b", X(0x51)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    KeyDecoder d;
    EXPECT_EQ(DecodeAll(d, c.bytes), c.keys);
    EXPECT_FALSE(d.Waiting());
  }
}

TEST(KeyDecoder, EscapeWaitsForTheRestOfASequence) {
  KeyDecoder d;
  d.Feed("\x1b");
  EXPECT_EQ(d.Next(), std::nullopt);
  EXPECT_TRUE(d.Waiting());
  d.Feed("[1");
  EXPECT_EQ(d.Next(), std::nullopt);
  d.Feed("5~");
  EXPECT_EQ(d.Next(), X(0x3F));
  EXPECT_FALSE(d.Waiting());
}

TEST(KeyDecoder, TerminfoSequencesComeFirst) {
  // A terminal whose Up key sends ESC [ 1 ~ and whose F1 is "ESC x y z".
  KeyDecoder d({{"\x1b[1~", X(0x48)}, {"\x1bxyz", X(0x3B)}});
  EXPECT_EQ(DecodeAll(d, "\x1b[1~"), std::vector<std::string>{X(0x48)});
  EXPECT_EQ(DecodeAll(d, "\x1bxyz"), std::vector<std::string>{X(0x3B)});
  d.Feed("\x1bxy");
  EXPECT_EQ(d.Next(), std::nullopt) << "a beginning of a known sequence waits";
  EXPECT_EQ(d.Next(true), "\x1b");
}

TEST(KeyDecoder, TerminfoOfXterm) {
  setenv("TERM", "xterm", 1);
  const auto keys = TerminfoKeySequences();
  if (keys.empty()) GTEST_SKIP() << "no terminfo entry for xterm here";
  KeyDecoder d(keys);
  EXPECT_EQ(DecodeAll(d, "\x1bOA\x1bOQ"), (std::vector<std::string>{X(0x48), X(0x3C)}));
}

}  // namespace
}  // namespace kx
