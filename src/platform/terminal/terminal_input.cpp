/*
 * Waits for one key at a time until a deadline, watching standard input and a wake descriptor
 * through poll. Bytes read go to the key decoder on a terminal, or to a plain queue otherwise, and
 * each pass looks for a buffered key before it polls again. escapeSince_ records when an
 * unfinished sequence began, which decides when the decoder is told to stop waiting for the rest.
 */
#include "platform/terminal/terminal_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kx {

namespace {

// How long an Esc waits for the rest of an escape sequence.
constexpr std::chrono::milliseconds kEscapeWait{50};

}  // namespace

TerminalInput::TerminalInput(int wakeFd, std::function<void()> onWake)
    : inTty_(::isatty(STDIN_FILENO) == 1),
      wakeFd_(wakeFd),
      onWake_(std::move(onWake)),
      decoder_(inTty_ ? TerminfoKeySequences() : std::vector<KeySequence>{}) {}

KeyWait TerminalInput::WaitKey(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto key = NextKey(false)) return {KeyWait::Key, *key};
    // Keys still held are handed out first, an unfinished sequence being forced out, before the
    // end is reported.
    if (inputEnded_) {
      if (auto key = NextKey(true)) return {KeyWait::Key, *key};
      return {KeyWait::InputEnded, {}};
    }
    const auto now = Clock::now();
    if (decoder_.Waiting() && now - escapeSince_ >= kEscapeWait) {
      if (auto key = NextKey(true)) return {KeyWait::Key, *key};
    }
    if (now >= deadline) return {KeyWait::Timeout, {}};
    // Rounded up, since a remainder of 0.4 ms cut to 0 would make poll return at once and the loop
    // spin.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (decoder_.Waiting()) wait = std::min(wait, kEscapeWait);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      inputEnded_ = true;
      continue;
    }
    if (ready <= 0) continue;
    if (fds[1].revents & POLLIN) Woken();
    // A hang-up without data is read too: the read returning 0 or an error is what marks the end.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadInput();
  }
}

std::optional<std::string> TerminalInput::NextKey(bool timedOut) {
  if (!inTty_) {
    // Not a terminal: every byte is one key, nothing is decoded.
    if (rawKeys_.empty()) return std::nullopt;
    std::string key(1, rawKeys_.front());
    rawKeys_.pop_front();
    return key;
  }
  const bool wasWaiting = decoder_.Waiting();
  auto key = decoder_.Next(timedOut);
  if (!key && decoder_.Waiting() && !wasWaiting) escapeSince_ = Clock::now();
  return key;
}

void TerminalInput::ReadInput() {
  char buf[256];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN) inputEnded_ = true;
    return;
  }
  if (n == 0) {
    inputEnded_ = true;
    return;
  }
  if (inTty_) {
    const bool wasWaiting = decoder_.Waiting();
    decoder_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!wasWaiting) escapeSince_ = Clock::now();
  } else {
    rawKeys_.insert(rawKeys_.end(), buf, buf + n);
  }
}

void TerminalInput::Woken() {
  char drain[64];
  // Needs a non-blocking descriptor, or the read after the last byte would block.
  while (::read(wakeFd_, drain, sizeof drain) > 0) {
  }
  if (onWake_) onWake_();
}

}  // namespace kx
