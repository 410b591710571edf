// Text made safe to show or log: every control character of the encoding,
// and in UTF-8 every byte that is not part of a valid sequence, escaped.
#include "platform/os/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kx {
namespace {

TEST(SafeText, EscapesControlsOfEachEncoding) {
  struct Case {
    const char* what;
    std::string text;
    const char* cp437;  // read as code page 437
    const char* utf8;   // read as host text
  };
  const Case cases[] = {
      {"plain text and backslashes", "C:\\KX\\USERS.DAT", "C:\\KX\\USERS.DAT", "C:\\KX\\USERS.DAT"},
      {"tab", "A\tB", "A\\tB", "A\\tB"},
      {"clear screen", "\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
      {"window title", "\x1b]0;T\x07", "\\x1b]0;T\\x07", "\\x1b]0;T\\x07"},
      {"clipboard write", "\x1b]52;c;SGk=\x07", "\\x1b]52;c;SGk=\\x07", "\\x1b]52;c;SGk=\\x07"},
      {"CR LF stays one line", "a\r\nFAKE", "a\\x0d\\x0aFAKE", "a\\x0d\\x0aFAKE"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f"},
      // C1 CSI as UTF-8: two code page 437 letters, one control of the host.
      {"C1 control",
       "\xc2\x9b"
       "2J",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"last C1 and first letter after it", "\xc2\x9f\xc2\xa0", "\xc2\x9f\xc2\xa0",
       "\\xc2\\x9f\xc2\xa0"},
      {"letters kept", "\xc3\xa9t\xc3\xa9 \xe2\x94\x80", "\xc3\xa9t\xc3\xa9 \xe2\x94\x80",
       "\xc3\xa9t\xc3\xa9 \xe2\x94\x80"},
      // Not UTF-8: each stray byte escaped on its own, never passed on raw.
      {"stray bytes",
       "a\xff\x9b"
       "b",
       "a\xff\x9b"
       "b",
       "a\\xff\\x9bb"},
      {"cut sequence at the end", "ok\xe2\x94", "ok\xe2\x94", "ok\\xe2\\x94"},
      {"overlong ESC", "\xc0\x9b", "\xc0\x9b", "\\xc0\\x9b"},
      {"surrogate", "\xed\xa0\x80", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SafeText(c.text, TextEncoding::kCp437), c.cp437);
    EXPECT_EQ(SafeText(c.text, TextEncoding::kUtf8), c.utf8);
    // Escaped text is safe already: escaping it again changes nothing.
    EXPECT_EQ(SafeText(c.utf8, TextEncoding::kUtf8), c.utf8);
  }
}

}  // namespace
}  // namespace kx
