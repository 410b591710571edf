// How a whole run ended, and what its end reports: the exit status, the
// activity entries after the final screen, and lines for standard error that
// name the host folders and files behind the DOS names.
#pragma once

#include <string>
#include <vector>

#include "config/session.h"
#include "platform/os/run_error.h"
#include "platform/terminal/terminal_main.h"

namespace kx {

enum class EndKind {
  Done,                 // the command did its job, or the user stopped it
  CompletedWithErrors,  // a backup or restore some of whose commands failed
  ErrorScreen,          // the error trap, a missing-file warning, the path error
  Help,                 // the help screen
  InputEnded,           // input that is not a terminal ended at a key wait
};

struct RunEnd {
  EndKind kind = EndKind::Done;
  std::string command{};             // the switch as given ("/B"), code page 437
  std::string errorScreen{};         // for an error screen: what it reports, UTF-8
  std::vector<std::string> hints{};  // full lines for standard error, UTF-8
  ActivityRecord activity{};
  std::string note{};  // a line for standard error, or empty
};

// What an error screen reports, with the host paths behind it (UTF-8). They
// look at the drives but never fail.
std::string PathErrorText();
std::string TrapText(const Session& s, const RunError& error);
// A command that ended on a warning of its own (a missing KXVAULT.CFG).
std::string WarningText(const Session& s);

// One line for each failed command the run logged, naming the host folders
// of the drives in it, and one naming the log when entries could not be
// written.
std::vector<std::string> HostHints(const Session& s);

// Publishes what an end by a signal reports at this point of the run (see
// PublishSignalEndReport): the entries so far and the lines for standard
// error that any other end would print. Set as the session's onActivity.
void PublishSignalReport(const Session& s);

// The exit status (1 for errors, error screens, input that ended at a key
// wait and entries that could not be logged, else 0) and the lines for after
// the final screen.
RunReport ReportFor(const RunEnd& end);

}  // namespace kx
