// Code page 437 glyphs and the conversions between code page 437 and UTF-8.
#include "platform/os/cp437.h"

#include <cstdint>
#include <string_view>

#include "platform/os/utf8.h"

namespace kx {
namespace {

// Codes 0 to 31: the blank for 0, then the pictures the PC shows for the
// control codes.
constexpr std::u32string_view kLowGlyphs =
    U" \u263A\u263B\u2665\u2666\u2663\u2660\u2022\u25D8\u25CB\u25D9\u2642\u2640\u266A\u266B\u263C"
    U"\u25BA\u25C4\u2195\u203C\u00B6\u00A7\u25AC\u21A8\u2191\u2193\u2192\u2190\u221F\u2194\u25B2"
    U"\u25BC";

// Codes 128 to 255.
constexpr std::u32string_view kHighGlyphs =
    U"\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC\u00C4"
    U"\u00C5"
    U"\u00C9\u00E6\u00C6\u00F4\u00F6\u00F2\u00FB\u00F9\u00FF\u00D6\u00DC\u00A2\u00A3\u00A5\u20A7"
    U"\u0192"
    U"\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1\u00AA\u00BA\u00BF\u2310\u00AC\u00BD\u00BC\u00A1\u00AB"
    U"\u00BB"
    U"\u2591\u2592\u2593\u2502\u2524\u2561\u2562\u2556\u2555\u2563\u2551\u2557\u255D\u255C\u255B"
    U"\u2510"
    U"\u2514\u2534\u252C\u251C\u2500\u253C\u255E\u255F\u255A\u2554\u2569\u2566\u2560\u2550\u256C"
    U"\u2567"
    U"\u2568\u2564\u2565\u2559\u2558\u2552\u2553\u256B\u256A\u2518\u250C\u2588\u2584\u258C\u2590"
    U"\u2580"
    U"\u03B1\u00DF\u0393\u03C0\u03A3\u03C3\u00B5\u03C4\u03A6\u0398\u03A9\u03B4\u221E\u03C6\u03B5"
    U"\u2229"
    U"\u2261\u00B1\u2265\u2264\u2320\u2321\u00F7\u2248\u00B0\u2219\u00B7\u221A\u207F\u00B2\u25A0"
    U"\u00A0";

// Cp437Glyph and CodeForGlyph turn codes into table positions without a range check, so one glyph
// too few or too many would shift every later code or read past the end.
static_assert(kLowGlyphs.size() == 32);
static_assert(kHighGlyphs.size() == 128);

// Code 127 lies between the two tables, so both directions handle it on its own.
constexpr char32_t kHouse = U'\u2302';  // code 127

// Decodes one UTF-8 sequence at text[i]; advances i. Returns false (and
// advances one byte) for a malformed sequence.
bool DecodeUtf8(std::string_view text, std::size_t& i, char32_t& out) {
  // As unsigned, bytes from 0x80 up compare as 128 to 255 even where char is signed.
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    c = b0 & 0x07;
  } else {
    ++i;
    return false;
  }
  // The last continuation byte would be at i + extra. With two bytes left of a three-byte
  // sequence, 0 + 2 >= 2 refuses it before the loop can read past the end.
  if (i + extra >= text.size()) {
    ++i;
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: C3 41
    // fails once and then gives 'A'.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    // Each continuation byte adds six bits: C3 87 gives (3 << 6) | 7 = 0xC7, which is code 128.
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms are malformed.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // The bytes C0 AF would decode to 0x2F, a '/', but two-byte forms start at 0x80, so they are
  // refused.
  if (c < kMin[extra] || c > 0x10FFFF) {
    ++i;
    return false;
  }
  i += extra + 1;
  out = c;
  return true;
}

// The code page 437 code whose glyph is c (pictures of 1 to 31 and 127
// included), or -1.
int CodeForGlyph(char32_t c) {
  // Starts at 1 because entry 0 is an ordinary blank, which must not turn into a NUL byte.
  for (std::size_t k = 1; k < kLowGlyphs.size(); ++k) {
    if (kLowGlyphs[k] == c) return static_cast<int>(k);
  }
  if (c == kHouse) return 127;
  for (std::size_t k = 0; k < kHighGlyphs.size(); ++k) {
    if (kHighGlyphs[k] == c) return static_cast<int>(128 + k);
  }
  return -1;
}

}  // namespace

char32_t Cp437Glyph(unsigned char code) {
  if (code < 32) return kLowGlyphs[code];
  if (code == 127) return kHouse;
  if (code < 128) return code;
  return kHighGlyphs[code - 128];
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (char ch : cp437) AppendUtf8(out, Cp437Glyph(static_cast<unsigned char>(ch)));
  return out;
}

std::string Utf8ToCp437(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t c = 0;
    if (!DecodeUtf8(utf8, i, c)) {
      // A malformed sequence costs one '?' for each byte that cannot be decoded, while a
      // well-formed character without a code costs a single '?'.
      out += '?';
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const int code = CodeForGlyph(c);
    out += code < 0 ? '?' : static_cast<char>(code);
  }
  return out;
}

std::string Cp437NameToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (char ch : cp437) {
    const auto code = static_cast<unsigned char>(ch);
    // Unlike Cp437ToUtf8, this leaves control codes as bytes instead of pictures, so Utf8ToCp437
    // turns the result back into the same name.
    if (code < 128) {
      out += ch;
    } else {
      AppendUtf8(out, kHighGlyphs[code - 128]);
    }
  }
  return out;
}

// Independent of the locale; accented letters from 128 up keep their case.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

}  // namespace kx
