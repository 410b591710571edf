// The DOS command interpreter: runs one command line and waits for it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/dos.h"
#include "platform/os/safe_text.h"

namespace kx {

// What the interpreter reads of the run and whom it tells: the drives, the
// folder of the running executable, and the hooks through which the screen
// and the run's signal guard follow a command. The terminal half fills
// them in from its Platform; each hook must be set.
struct CommandPlatform {
  Dos& dos;
  std::string programDir;
  // Writes text onto the screen at the cursor, as a teletype does.
  std::function<void(std::string_view text)> writeScreen;
  // Brings every screen change to the terminal: called before a command
  // (a child program, a copy, a rename) starts and after its output.
  std::function<void()> showScreen;
  // The program being waited for (0: none any more); held until the child
  // has exited and before it is reaped, so that a run ended by a signal
  // can send it SIGTERM.
  std::function<void(int pid)> childRunning;
  // A child of a CommandBatch (command_batch.h) started (running) or
  // exited (not running, told before it is reaped); several may run at
  // once. Optional: a batch without it tells nobody.
  std::function<void(int pid, bool running)> batchChild{};
};

struct CommandResult {
  int status = 0;      // the command's exit status; 0 for a built-in that succeeded
  std::string reason;  // for a failure: a one-line reason (the first line the
                       // command wrote to standard error, or the built-in's message)
  // Every non-empty line an outside program wrote to standard error, in
  // order, whatever its status: code page 437 with control characters
  // escaped (SafeText of the host text), trailing blanks dropped. A line
  // ends only at a line feed: a CR inside one stays in it, escaped. Lines
  // past a bound of some hundred kilobytes are only counted, in
  // moreErrorLines.
  std::vector<std::string> errorLines{};
  std::size_t moreErrorLines = 0;

  bool ok() const { return status == 0; }
};

// Runs one DOS command line: the built-ins COPY and RENAME (REN), ">NUL" and
// ">FILE" redirection of standard output, and outside programs started with
// an argument vector (never through a shell), found beside the running
// executable, in its ../libexec/kxvault, then on PATH, case-insensitively
// and with or without .EXE or .COM. A child inherits the drive map and the
// current drive and directories, has no standard input, and runs in the
// host folder of the current directory. What it prints without redirection
// is written onto the screen at the cursor; its standard error is kept for
// the reason and the error lines, and not shown when standard output is
// redirected.
// A program that cannot be started raises RunError 7 when memory is short,
// and 5 otherwise.
CommandResult RunCommandLine(const CommandPlatform& pf, std::string_view commandLine);

}  // namespace kx
