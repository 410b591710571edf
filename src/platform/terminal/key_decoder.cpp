#include "platform/terminal/key_decoder.h"

#include <curses.h>
#include <term.h>

#include <algorithm>
#include <cstdlib>

namespace kx {

namespace {

constexpr char kEscape = '\x1b';
// A sequence longer than this is not a key; its Esc is given out alone.
constexpr std::size_t kMaxSequence = 16;

// The scan code for the number of a "ESC [ n ~" sequence, 0 when unknown.
unsigned char TildeScan(int n) {
  switch (n) {
    case 1:
    case 7:
      return scan::kHome;
    case 2:
      return scan::kIns;
    case 3:
      return scan::kDel;
    case 4:
    case 8:
      return scan::kEnd;
    case 5:
      return scan::kPgUp;
    case 6:
      return scan::kPgDn;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return static_cast<unsigned char>(scan::kF1 + n - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return static_cast<unsigned char>(scan::kF1 + 5 + n - 17);
    case 23:
      return scan::kF11;
    case 24:
      return scan::kF12;
    default:
      return 0;
  }
}

// The scan code for the final letter of "ESC [ A" or "ESC O A" (with or
// without modifier parameters), 0 when unknown.
unsigned char LetterScan(char c) {
  switch (c) {
    case 'A':
      return scan::kUp;
    case 'B':
      return scan::kDown;
    case 'C':
      return scan::kRight;
    case 'D':
      return scan::kLeft;
    case 'H':
      return scan::kHome;
    case 'F':
      return scan::kEnd;
    case 'P':
      return scan::kF1;
    case 'Q':
      return static_cast<unsigned char>(scan::kF1 + 1);
    case 'R':
      return static_cast<unsigned char>(scan::kF1 + 2);
    case 'S':
      return static_cast<unsigned char>(scan::kF1 + 3);
    default:
      return 0;
  }
}

// The DOS scan code of Alt with a key, 0 when DOS has none.
unsigned char AltScan(unsigned char scanCode) {
  switch (scanCode) {
    case scan::kUp:
      return 0x98;
    case scan::kDown:
      return 0xA0;
    case scan::kLeft:
      return 0x9B;
    case scan::kRight:
      return 0x9D;
    case scan::kHome:
      return 0x97;
    case scan::kEnd:
      return 0x9F;
    case scan::kPgUp:
      return 0x99;
    case scan::kPgDn:
      return 0xA1;
    case scan::kIns:
      return 0xA2;
    case scan::kDel:
      return 0xA3;
    case scan::kF11:
      return 0x8B;
    case scan::kF12:
      return 0x8C;
    default:
      break;
  }
  if (scanCode >= scan::kF1 && scanCode < scan::kF1 + 10) {
    return static_cast<unsigned char>(0x68 + scanCode - scan::kF1);
  }
  return 0;
}

// The DOS scan code of Alt with a typed character (the key's unshifted form
// on a US keyboard), 0 when DOS has none.
unsigned char AltCharScan(unsigned char c) {
  // The rows of letters as the keyboard numbers them.
  static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr unsigned char kRowStart[] = {0x10, 0x1E, 0x2C};
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
  for (int r = 0; r < 3; ++r) {
    const std::size_t at = kRows[r].find(static_cast<char>(c));
    if (at != std::string_view::npos) return static_cast<unsigned char>(kRowStart[r] + at);
  }
  // The top row (digits, - and =) and its shifted forms.
  static constexpr std::string_view kTop = "1234567890-=";
  static constexpr std::string_view kTopShifted = "!@#$%^&*()_+";
  std::size_t at = kTop.find(static_cast<char>(c));
  if (at == std::string_view::npos) at = kTopShifted.find(static_cast<char>(c));
  if (at != std::string_view::npos) return static_cast<unsigned char>(0x78 + at);
  struct Other {
    char plain, shifted;
    unsigned char scan;
  };
  static constexpr Other kOthers[] = {
      {'[', '{', 0x1A},   {']', '}', 0x1B},   {';', ':', 0x27},       {'\'', '"', 0x28},
      {'`', '~', 0x29},   {'\\', '|', 0x2B},  {',', '<', 0x33},       {'.', '>', 0x34},
      {'/', '?', 0x35},   {' ', ' ', 0x39},   {'\x1b', '\x1b', 0x01}, {'\x7f', '\b', 0x0E},
      {'\r', '\n', 0x1C}, {'\t', '\t', 0xA5},
  };
  for (const Other& o : kOthers) {
    if (c == static_cast<unsigned char>(o.plain) || c == static_cast<unsigned char>(o.shifted)) {
      return o.scan;
    }
  }
  return 0;
}

// Whether the modifier parameter of "ESC [ 1 ; m X" holds Alt or Meta.
bool AltModifier(std::string_view params) {
  const std::size_t semicolon = params.find(';');
  if (semicolon == std::string_view::npos) return false;
  const int m = std::atoi(std::string(params.substr(semicolon + 1)).c_str());
  return m > 1 && ((m - 1) & (2 | 8)) != 0;
}

// The key of a scan code, or of Alt with it.
std::string ExtendedKey(unsigned char scanCode, bool alt) {
  if (!alt) return DosExtendedKey(scanCode);
  const unsigned char altScan = AltScan(scanCode);
  return altScan ? DosExtendedKey(altScan) : std::string();
}

// The length of the UTF-8 character that starts with byte c (1 when it is
// not a lead byte).
std::size_t Utf8Length(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

enum class Parse { Incomplete, Key, Unknown, NotASequence };

struct Parsed {
  Parsed(Parse s, std::size_t n = 0, std::string k = {})
      : status(s), length(n), key(std::move(k)) {}
  Parse status;
  std::size_t length;
  std::string key;
};

// The common xterm, VT and Linux console forms: ESC [ params final,
// ESC O letter, and ESC [ [ A..E for the console's F1 to F5.
Parsed ParseCommon(std::string_view b) {
  if (b.size() < 2) return {Parse::Incomplete};
  if (b[1] == 'O') {
    if (b.size() < 3) return {Parse::Incomplete};
    const unsigned char s = LetterScan(b[2]);
    if (s) return {Parse::Key, 3, DosExtendedKey(s)};
    return {Parse::Unknown, 3};
  }
  if (b[1] != '[') return {Parse::NotASequence};
  if (b.size() >= 3 && b[2] == '[') {
    if (b.size() < 4) return {Parse::Incomplete};
    if (b[3] >= 'A' && b[3] <= 'E')
      return {Parse::Key, 4, DosExtendedKey(static_cast<unsigned char>(scan::kF1 + b[3] - 'A'))};
    return {Parse::Unknown, 4};
  }
  std::size_t i = 2;
  while (i < b.size() && b[i] >= 0x20 && b[i] <= 0x3F) ++i;
  if (i >= b.size())
    return b.size() > kMaxSequence ? Parsed{Parse::NotASequence} : Parsed{Parse::Incomplete};
  // A sequence too long to have been waited for whole is treated the same
  // however its bytes arrived.
  if (i > kMaxSequence) return {Parse::NotASequence};
  const char final = b[i];
  if (final < 0x40 || final > 0x7E) return {Parse::NotASequence};
  const std::string_view params = b.substr(2, i - 2);
  const std::size_t length = i + 1;
  const unsigned char s =
      final == '~' ? TildeScan(std::atoi(std::string(params.substr(0, params.find(';'))).c_str()))
                   : LetterScan(final);
  const std::string key = s ? ExtendedKey(s, AltModifier(params)) : std::string();
  if (!key.empty()) return {Parse::Key, length, key};
  return {Parse::Unknown, length};
}

}  // namespace

std::vector<KeySequence> TerminfoKeySequences() {
  std::vector<KeySequence> keys;
  int err = 0;
  if (setupterm(nullptr, 1, &err) != OK) return keys;
  struct Cap {
    const char* name;
    unsigned char scan;
  };
  const Cap caps[] = {
      {"kcuu1", scan::kUp},    {"kcud1", scan::kDown}, {"kcub1", scan::kLeft},
      {"kcuf1", scan::kRight}, {"khome", scan::kHome}, {"kend", scan::kEnd},
      {"kpp", scan::kPgUp},    {"knp", scan::kPgDn},   {"kich1", scan::kIns},
      {"kdch1", scan::kDel},   {"kf1", 0x3B},          {"kf2", 0x3C},
      {"kf3", 0x3D},           {"kf4", 0x3E},          {"kf5", 0x3F},
      {"kf6", 0x40},           {"kf7", 0x41},          {"kf8", 0x42},
      {"kf9", 0x43},           {"kf10", 0x44},         {"kf11", scan::kF11},
      {"kf12", scan::kF12},
  };
  for (const Cap& cap : caps) {
    const char* s = tigetstr(const_cast<char*>(cap.name));
    if (s == nullptr || s == reinterpret_cast<char*>(-1) || *s != kEscape) continue;
    keys.push_back({s, DosExtendedKey(cap.scan)});
  }
  // The sequences are copied; the terminal description is not needed again.
  del_curterm(cur_term);
  return keys;
}

KeyDecoder::KeyDecoder(std::vector<KeySequence> known) : known_(std::move(known)) {}

void KeyDecoder::Feed(std::string_view bytes) {
  buffer_.append(bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) joined_.push_back(i > 0);
}

void KeyDecoder::Drop(std::size_t n) {
  n = std::min(n, buffer_.size());
  buffer_.erase(0, n);
  joined_.erase(joined_.begin(), joined_.begin() + static_cast<std::ptrdiff_t>(n));
}

Scanned KeyDecoder::ScanSequence(std::size_t at) const {
  const std::string_view b = std::string_view(buffer_).substr(at);
  // The longest known sequence that the bytes start with; any known sequence
  // they are still a beginning of keeps them waiting.
  const KeySequence* best = nullptr;
  bool growing = false;
  for (const KeySequence& k : known_) {
    if (b.size() >= k.bytes.size()) {
      if (b.substr(0, k.bytes.size()) == k.bytes && (!best || k.bytes.size() > best->bytes.size()))
        best = &k;
    } else if (std::string_view(k.bytes).substr(0, b.size()) == b) {
      growing = true;
    }
  }
  if (best) return {Scanned::Key, best->bytes.size(), best->key};
  const Parsed p = ParseCommon(b);
  if (p.status == Parse::Key) return {Scanned::Key, p.length, p.key};
  if (p.status == Parse::Unknown && !growing) return {Scanned::Unknown, p.length, {}};
  if (p.status == Parse::Incomplete || growing) return {Scanned::Incomplete, 0, {}};
  return {Scanned::None, 0, {}};
}

std::optional<std::string> KeyDecoder::Next(bool timedOut) {
  while (!buffer_.empty()) {
    if (buffer_[0] != kEscape) {
      char c = buffer_[0];
      Drop(1);
      if (c == '\x7f') c = '\b';  // the terminal's Backspace
      return std::string(1, c);
    }
    const Scanned seq = ScanSequence(0);
    if (seq.status == Scanned::Key) {
      Drop(seq.length);
      return seq.key;
    }
    if (seq.status == Scanned::Unknown) {
      Drop(seq.length);  // a key DOS has no code for: dropped
      continue;
    }
    if (seq.status == Scanned::Incomplete && !timedOut) return std::nullopt;
    // An Esc with a key that came in the same read is Alt with that key (the
    // terminal sends both at once); an Esc that came alone is Esc.
    if (buffer_.size() < 2 || !joined_[1]) {
      Drop(1);
      return std::string(1, kEscape);
    }
    std::optional<std::string> alt = AltKey(timedOut);
    if (!alt) return std::nullopt;
    if (!alt->empty()) return alt;
  }
  return std::nullopt;
}

// Alt with the key after the leading Esc: an escape sequence of its own (Alt
// with an arrow sends Esc and the arrow's sequence), or a character. Empty
// for a key DOS has no Alt code for (dropped); nullopt while the sequence
// may still grow.
std::optional<std::string> KeyDecoder::AltKey(bool timedOut) {
  if (buffer_[1] == kEscape && buffer_.size() > 2 && joined_[2]) {
    const Scanned seq = ScanSequence(1);
    if (seq.status == Scanned::Incomplete && !timedOut) return std::nullopt;
    if (seq.status == Scanned::Key || seq.status == Scanned::Unknown) {
      const bool extended = seq.key.size() == 2 && seq.key[0] == '\0';
      const unsigned char altScan = extended ? AltScan(static_cast<unsigned char>(seq.key[1])) : 0;
      Drop(1 + seq.length);
      return altScan ? DosExtendedKey(altScan) : std::string();
    }
  }
  const auto c = static_cast<unsigned char>(buffer_[1]);
  std::size_t length = 1 + Utf8Length(c);
  while (length > 2 && (buffer_.size() < length || !joined_[length - 1])) --length;
  const unsigned char altScan = length == 2 ? AltCharScan(c) : 0;
  Drop(length);
  return altScan ? DosExtendedKey(altScan) : std::string();
}

}  // namespace kx
