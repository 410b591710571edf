// Text from outside (file names, archive entries, what a child program
// writes) made safe to show on a terminal or write into a log.
#pragma once

#include <string>
#include <string_view>

namespace kx {

// How the bytes of a text are to be read.
enum class TextEncoding {
  kCp437,  // the program's own text: one character per byte
  kUtf8,   // host text (names, child output), which may hold any bytes
};

// The text with every control character written as a visible escape: a tab
// becomes "\t", every other control character "\xNN", one escape per byte.
// Control characters are C0 (codes 0 to 31) and DEL; in UTF-8 also C1
// (U+0080 to U+009F), and there every byte that is not part of a valid
// sequence is escaped too. Code page 437 has no C1: its codes 128 to 255 are
// letters and boxes. Backslashes stay as they are, since DOS paths use them.
std::string SafeText(std::string_view text, TextEncoding encoding);

// Code page 437 text made safe (the form every log entry and screen built
// from outside text uses).
inline std::string EscapedText(std::string_view cp437) {
  return SafeText(cp437, TextEncoding::kCp437);
}

}  // namespace kx
