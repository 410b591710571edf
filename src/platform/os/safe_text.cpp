#include "platform/os/safe_text.h"

#include "platform/os/utf8.h"

namespace kx {
namespace {

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\t') {
    out += "\\t";
    return;
  }
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool IsC0OrDel(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The bytes of the character at `i`, which starts with a byte of 128 or
// more, escaped when they are a C1 control or not UTF-8; returns their count.
std::size_t AppendUtf8Character(std::string& out, std::string_view text, std::size_t i) {
  char32_t cp = 0;
  const std::size_t n = Utf8SequenceAt(text, i, cp);
  if (n == 0) {
    AppendEscape(out, static_cast<unsigned char>(text[i]));
    return 1;
  }
  if (cp < 0xA0) {
    for (std::size_t k = 0; k < n; ++k) AppendEscape(out, static_cast<unsigned char>(text[i + k]));
  } else {
    out.append(text.substr(i, n));
  }
  return n;
}

}  // namespace

std::string SafeText(std::string_view text, TextEncoding encoding) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (encoding == TextEncoding::kUtf8 && c >= 0x80) {
      i += AppendUtf8Character(out, text, i);
      continue;
    }
    if (IsC0OrDel(c)) {
      AppendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

}  // namespace kx
