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

// What the bytes at some place in the decoder's buffer begin.
struct Scanned {
  enum Status { Key, Unknown, Incomplete, None } status;
  std::size_t length;  // of a Key or an Unknown sequence
  std::string key;
};

class KeyDecoder {
 public:
  // `known` sequences (terminfo's) are tried before the common xterm and VT
  // forms, which are always understood.
  explicit KeyDecoder(std::vector<KeySequence> known = {});

  void Feed(std::string_view bytes);

  // The next complete key. An escape sequence that may still be growing is
  // held back; with `timedOut` (no byte came for a short while) it is given
  // out as it stands: an Esc that came alone in its read becomes chr 27. An
  // Esc followed in the same read by a key is Alt with that key, an
  // extended key (NUL and the DOS scan code; one DOS has no code for is
  // dropped), as are the Alt and Meta forms of the arrow and function keys.
  std::optional<std::string> Next(bool timedOut = false);

  // Bytes are held that only a timeout can turn into keys.
  bool Waiting() const { return !buffer_.empty(); }

 private:
  void Drop(std::size_t n);
  Scanned ScanSequence(std::size_t at) const;
  std::optional<std::string> AltKey(bool timedOut);

  std::vector<KeySequence> known_;
  std::string buffer_;
  // For each byte of the buffer: whether it came in the same read as the
  // byte before it.
  std::vector<bool> joined_;
};

}  // namespace kx
