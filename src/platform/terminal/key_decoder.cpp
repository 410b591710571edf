#include "platform/terminal/key_decoder.h"

#include <curses.h>
#include <term.h>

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
  if (final == '~') {
    const int n = std::atoi(std::string(params.substr(0, params.find(';'))).c_str());
    const unsigned char s = TildeScan(n);
    if (s) return {Parse::Key, length, DosExtendedKey(s)};
    return {Parse::Unknown, length};
  }
  const unsigned char s = LetterScan(final);
  if (s) return {Parse::Key, length, DosExtendedKey(s)};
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

void KeyDecoder::Feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<std::string> KeyDecoder::Next(bool timedOut) {
  while (!buffer_.empty()) {
    if (buffer_[0] != kEscape) {
      char c = buffer_[0];
      buffer_.erase(0, 1);
      if (c == '\x7f') c = '\b';  // the terminal's Backspace
      return std::string(1, c);
    }
    // The longest known sequence that the buffer starts with; any known
    // sequence the buffer is still a beginning of keeps it waiting.
    const KeySequence* best = nullptr;
    bool growing = false;
    for (const KeySequence& k : known_) {
      if (buffer_.size() >= k.bytes.size()) {
        if (buffer_.compare(0, k.bytes.size(), k.bytes) == 0 &&
            (!best || k.bytes.size() > best->bytes.size()))
          best = &k;
      } else if (k.bytes.compare(0, buffer_.size(), buffer_) == 0) {
        growing = true;
      }
    }
    if (best) {
      std::string key = best->key;
      buffer_.erase(0, best->bytes.size());
      return key;
    }
    const Parsed p = ParseCommon(buffer_);
    if (p.status == Parse::Key) {
      buffer_.erase(0, p.length);
      return p.key;
    }
    if (p.status == Parse::Unknown && !growing) {
      buffer_.erase(0, p.length);  // a key DOS has no code for: dropped
      continue;
    }
    if ((p.status == Parse::Incomplete || growing) && !timedOut) return std::nullopt;
    buffer_.erase(0, 1);
    return std::string(1, kEscape);
  }
  return std::nullopt;
}

}  // namespace kx
