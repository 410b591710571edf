// The DOS command interpreter: one command line split into words, standard
// output redirected, and the command run.
#include "platform/os/command.h"

#include <fcntl.h>

#include <optional>
#include <vector>

#include "platform/os/command_parts.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx {
namespace command {

// Runs one DOS command line from text to result. ParseLine separates the words from a redirection,
// RunCommandLine points an Output at the screen or a descriptor, and the first word then selects a
// built-in or an outside program. Whatever runs writes through that Output, so it need not know
// where its text goes. Failures come back as a CommandResult whose reason is the message shown.
void Output::Write(std::string_view text) const {
  if (toScreen) {
    pf.writeScreen(text);
    return;
  }
  // A full disk drops the output, as DOS would.
  (void)posix::WriteAll(fd, text.data(), text.size());
}

void Output::Line(std::string_view text) const {
  Write(text);
  Write("\r\n");
}

CommandResult Fail(const Output& out, const std::string& message) {
  out.Line(message);
  return {.status = 1, .reason = message};
}

ParsedLine ParseLine(std::string_view line) {
  ParsedLine out;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  bool wantTarget = false;
  // Ends the current word, if there is one. A pending redirection takes just one word, so COPY
  // >NUL A B yields the words COPY, A and B.
  auto finish = [&] {
    if (!inWord) return;
    if (wantTarget) {
      out.redirect = word;
      wantTarget = false;
    } else {
      out.words.push_back(word);
    }
    word.clear();
    inWord = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      // Set at the quote itself, so that "" still counts as an empty word.
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      finish();
    } else if (c == '>') {
      finish();
      // For PKZIP>>LOG the second > is skipped here, leaving the word PKZIP, the target LOG and
      // append true. A later redirection replaces both target and mode.
      out.append = i + 1 < line.size() && line[i + 1] == '>';
      if (out.append) ++i;
      wantTarget = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  finish();
  return out;
}

bool IsNulDevice(const std::string& target) {
  const std::string t = UpperAscii(target);
  return t == "NUL" || t == "NUL:" || t == "\\DEV\\NUL";
}

}  // namespace command

using command::Fail;
using command::IsNulDevice;
using command::Output;
using command::ParsedLine;
using command::ParseLine;

CommandResult RunCommandLine(const CommandPlatform& pf, std::string_view commandLine) {
  pf.showScreen();
  const ParsedLine line = ParseLine(commandLine);
  Output out{pf};
  // Owns the descriptor that out.fd borrows, so it must live until the command has finished.
  posix::Fd redirected;
  if (line.redirect) {
    out.toScreen = false;
    if (IsNulDevice(*line.redirect)) {
      redirected.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    } else {
      std::string host;
      try {
        host = pf.dos.HostPath(*line.redirect, Lookup::NewName);
      } catch (const RunError&) {
        // Back to the screen, since no descriptor exists to take the message.
        out.toScreen = true;
        return Fail(out, "File creation error");
      }
      int openError = 0;
      redirected.reset(OpenHostRegular(
          host, O_WRONLY | O_CREAT | (line.append ? O_APPEND : O_TRUNC), 0666, openError));
    }
    if (!redirected) {
      out.toScreen = true;
      return Fail(out, "File creation error");
    }
    out.fd = redirected.get();
  }
  // Tested after the redirection, so a bare >FILE still creates or empties the file and succeeds.
  if (line.words.empty()) return {};

  const std::string verb = UpperAscii(line.words[0]);
  const std::vector<std::string> args(line.words.begin() + 1, line.words.end());
  CommandResult result;
  // Built-ins are matched first, so a program on disk named COPY cannot take their place.
  if (verb == "COPY") {
    result = command::RunCopy(pf, args, out);
  } else if (verb == "RENAME" || verb == "REN") {
    result = command::RunRename(pf, args, out);
  } else if (const auto program = command::FindProgram(pf, line.words[0])) {
    result = command::RunProgram(pf, *program, line.words, out);
  } else {
    result = Fail(out, command::kBadCommand);
  }
  if (out.toScreen) pf.showScreen();
  return result;
}

}  // namespace kx
