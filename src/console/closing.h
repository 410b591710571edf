// The screens that end a run: the closing screen, the help screen and the
// aborted-configuration screen. The frame draws the one a command's ending
// names; the run then ends with the screen left standing.
#pragma once

#include "console/ending.h"
#include "console/session.h"

namespace kx {

// Draws the last screen that an ending names (nothing for a quiet ending).
void ShowEnding(Session& s, Ending ending);

// Closes a file left open on the channel and draws the closing screen.
void EndSession(Session& s);
void ShowHelp(Session& s);
// The aborted-configuration box for three seconds (a key shortens the wait),
// then the closing screen.
void ShowConfigAborted(Session& s);

}  // namespace kx
