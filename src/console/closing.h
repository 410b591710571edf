// The screens that end a run: the closing screen, the help screen and the
// aborted-configuration screen. The frame draws the one a command's ending
// names; the run then ends with the screen left standing.
#pragma once

#include <string_view>

#include "console/ending.h"
#include "console/status_line.h"

namespace kx {

// Draws the last screen that an ending names (nothing for a quiet ending);
// the help screen names the board's path, bbsPath.
void ShowEnding(const Console& c, std::string_view bbsPath, Ending ending);

// Closes a file left open on the channel and draws the closing screen.
void EndSession(const Console& c);
// The list of switches, with the board's path (KXPATH) below it.
void ShowHelp(TextScreen& screen, std::string_view bbsPath);
// The aborted-configuration box for three seconds (a key shortens the wait),
// then the closing screen.
void ShowConfigAborted(const Console& c);

}  // namespace kx
