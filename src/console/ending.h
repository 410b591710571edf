// How a run ends: every command returns this to the frame, which draws the
// chosen last screen and lets the run end normally.
#pragma once

#include <string>

namespace kx {

// The last screen of a run.
enum class Ending {
  Closing,        // the closing screen
  Help,           // the list of command-line switches
  ConfigAborted,  // the aborted-configuration box, then the closing screen
  Quiet,          // the screen the command left (warnings, the error trap's screens)
};

struct [[nodiscard]] RunOutcome {
  Ending ending = Ending::Closing;
  // A backup or restore that completed with errors (some of its commands
  // failed); the run then ends with exit status 1.
  bool failed = false;
  std::string note{};  // a line for standard error at the end, or empty
  // For a quiet ending on a warning of the command's own: what it warns of
  // (code page 437), for the run's summary; empty for the missing
  // configuration file, which the frame names itself.
  std::string warning{};
};

}  // namespace kx
