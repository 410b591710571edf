// Turns the bytes a terminal sends into DOS keys: one character for an
// ordinary key, NUL and a scan code for an extended key.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/devices.h"

namespace kx {

// A terminal's byte sequence for a key, such as terminfo's kcuu1.
struct KeySequence {
  std::string bytes;
  std::string key;
};

// The sequences the terminal's terminfo entry gives for the extended keys
// (TERM from the environment); empty when there is no entry.
std::vector<KeySequence> TerminfoKeySequences();

class KeyDecoder {
 public:
  // `known` sequences (terminfo's) are tried before the common xterm and VT
  // forms, which are always understood.
  explicit KeyDecoder(std::vector<KeySequence> known = {});

  void Feed(std::string_view bytes);

  // The next complete key. An escape sequence that may still be growing is
  // held back; with `timedOut` (no byte came for a short while) it is given
  // out as it stands: a lone Esc becomes chr 27.
  std::optional<std::string> Next(bool timedOut = false);

  // Bytes are held that only a timeout can turn into keys.
  bool Waiting() const { return !buffer_.empty(); }

 private:
  std::vector<KeySequence> known_;
  std::string buffer_;
};

}  // namespace kx
