// Code page 437: the program's character set, and its conversion to and from
// the UTF-8 of the host.
#pragma once

#include <string>
#include <string_view>

namespace kx {

// The Unicode glyph shown for a code page 437 byte: every one of the 256
// codes has a visible glyph (0 is a blank, 1 to 31 and 127 their pictures).
char32_t Cp437Glyph(unsigned char code);

// Glyphs of a code page 437 text as UTF-8, one glyph per byte.
std::string Cp437ToUtf8(std::string_view cp437);

// Code page 437 bytes for host names and text: ASCII stays as it is (control
// characters included), other characters map to their code page 437 code,
// and anything unmappable becomes '?'.
std::string Utf8ToCp437(std::string_view utf8);

// Host name bytes for a code page 437 name: ASCII stays, codes 128 to 255
// become their UTF-8 glyphs.
std::string Cp437NameToUtf8(std::string_view cp437);

// ASCII letter upper-casing, as DOS does for names and the command tail.
std::string UpperAscii(std::string_view text);
char UpperAscii(char c);

}  // namespace kx
