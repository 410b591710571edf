// Running a program on the real machine: the real devices over the terminal
// (or pipes), signal handling, and the end of the run (terminal restored,
// final screen written, screen dump).
#pragma once

#include <functional>

namespace kx {

struct Platform;

// Sets up the real platform from the environment, runs body, and ends the
// run whatever way body leaves: normally or by RunEnded (status 0, its note
// on standard error), by an uncaught exception (a message, status 1), or by
// SIGINT, SIGTERM, SIGHUP or a crash signal (status 128 + signal). In every
// case the terminal's modes and colours are restored, the cursor stands
// where the program left it, the final screen is written to standard output
// when that is not a terminal, and to KXVAULT_SCREEN_DUMP when set.
// KXVAULT_SOUND selects the speaker: auto (ALSA when a device opens), off,
// or wav:FILE. Returns the process exit status.
int RunOnTerminal(int argc, char** argv, const std::function<void(Platform&)>& body);

}  // namespace kx
