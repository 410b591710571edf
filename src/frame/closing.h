// The screens that end a run: the closing screen, the help screen and the
// aborted-configuration screen. None returns.
#pragma once

#include "console/session.h"

namespace kx {

[[noreturn]] void EndSession(Session& s);
[[noreturn]] void ShowHelp(Session& s);
[[noreturn]] void ShowConfigAborted(Session& s);

}  // namespace kx
