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
      {"\x1b", {"\x1b"}},         // lone Esc after the timeout
      {"\x1b\x1b[A", {X(0x98)}},  // Alt with Up, as rxvt sends it
      {"\x1bx", {X(0x2D)}},       // Alt-x: Esc and the key in one read
      {"\x1b[Z", {}},             // a key DOS has no code for
      {"\x1b[200~y", {"y"}},
      {"\x1b[", {X(0x1A)}},  // no sequence followed: Alt-[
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

TEST(KeyDecoder, AltWithAKeyIsOneExtendedKey) {
  struct Case {
    const char* bytes;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"\x1bX", {X(0x2D)}},  // Alt-Shift-x is Alt-x, as on DOS
      {"\x1bq\x1bm", {X(0x10), X(0x32)}},
      {"\x1b"
       "1\x1b"
       "0\x1b=",
       {X(0x78), X(0x81), X(0x83)}},
      {"\x1b!\x1b/", {X(0x78), X(0x35)}},
      {"\x1b\r\x1b\x7f\x1b\t", {X(0x1C), X(0x0E), X(0xA5)}},
      {"\x1b\x1b", {X(0x01)}},
      {"\x1bO", {X(0x18)}},      // Alt-Shift-o, not the start of a sequence
      {"\x1b[1;3A", {X(0x98)}},  // xterm's Alt and Meta forms
      {"\x1b[1;9D", {X(0x9B)}},
      {"\x1b[3;3~", {X(0xA3)}},
      {"\x1b[15;3~", {X(0x6C)}},
      {"\x1b\x1bOP", {X(0x68)}},
      {"\x1b\xc3\xa9"
       "a",
       {"a"}},  // keys DOS has no Alt code for are dropped
      {"\x1b\x01"
       "a",
       {"a"}},
      {"\x1b\x1b[Za", {"a"}},
      {"a\x1bxb", {"a", X(0x2D), "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    KeyDecoder d;
    EXPECT_EQ(DecodeAll(d, c.bytes), c.keys);
    EXPECT_FALSE(d.Waiting());
  }
}

TEST(KeyDecoder, AnEscapeThatCameAloneStaysEscape) {
  // The key after it comes in a read of its own.
  KeyDecoder d;
  d.Feed("\x1b");
  EXPECT_EQ(d.Next(), std::nullopt) << "it may begin a sequence";
  d.Feed("x");
  EXPECT_EQ(d.Next(), "\x1b");
  EXPECT_EQ(d.Next(), "x");
  // The rest of a sequence may still follow in a later read.
  d.Feed("\x1b");
  EXPECT_EQ(d.Next(), std::nullopt);
  d.Feed("[A");
  EXPECT_EQ(d.Next(), X(0x48));
  // Alone and timed out it is Esc; Esc Esc in two reads is two Escs.
  d.Feed("\x1b");
  EXPECT_EQ(d.Next(true), "\x1b");
  d.Feed("\x1b");
  d.Feed("\x1b");
  EXPECT_EQ(d.Next(), "\x1b");
  EXPECT_EQ(d.Next(true), "\x1b");
  EXPECT_FALSE(d.Waiting());
}

TEST(KeyDecoder, TerminfoSequencesComeFirst) {
  // A terminal whose Up key sends ESC [ 1 ~ and whose F1 is "ESC x y z".
  KeyDecoder d({{"\x1b[1~", X(0x48)}, {"\x1bxyz", X(0x3B)}});
  EXPECT_EQ(DecodeAll(d, "\x1b[1~"), std::vector<std::string>{X(0x48)});
  EXPECT_EQ(DecodeAll(d, "\x1bxyz"), std::vector<std::string>{X(0x3B)});
  d.Feed("\x1bxy");
  EXPECT_EQ(d.Next(), std::nullopt) << "a beginning of a known sequence waits";
  EXPECT_EQ(d.Next(true), X(0x2D)) << "timed out, it is Alt-x and y";
  EXPECT_EQ(d.Next(true), "y");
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
