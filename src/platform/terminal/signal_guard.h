// The run's signal guard. An ending signal (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, or a crash: SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) gives the
// terminal back, writes the last screen where the normal end would, sends
// SIGTERM to the programs the run waits for, and ends the run: by exit
// status 128 + signal (with the log entry armed by StartSignalLogEntry) or,
// for a crash, by the signal itself with its default action, so that a
// core is made and the parent sees the signal. A stop (SIGTSTP) gives the
// terminal back until the run continues; a continue or a resize wakes the
// keyboard's wait so that the screen is drawn again.
#pragma once

#include <termios.h>

#include <string>

namespace kx {

// What the end of the run must write, prepared before it is needed so that a
// signal handler can write it with async-signal-safe calls alone.
struct EndSnapshot {
  std::string finish;  // terminal: colours reset, cursor placed
  std::string text;    // standard output that is not a terminal: the final screen
  std::string dump;    // the screen dump file
};

// One guard at a time in a process: the handlers reach what it holds
// through a process-wide record (see signal_guard.cpp).
class SignalGuard {
 public:
  // outTty: standard output is the terminal the screen is drawn on;
  // dumpPath: the screen dump file, or empty. Installs nothing yet.
  SignalGuard(bool outTty, std::string dumpPath);
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  // Takes over the ending, stop, continue and resize signals; SIGPIPE and
  // SIGXFSZ are ignored from here on (a write fails instead), and children
  // inherit that.
  void Install();
  // The default actions of the ending and stop signals again and the log
  // entry disarmed: the normal end has written everything.
  void Release();

  // The terminal's modes as they were (given back at a stop or an end) and
  // raw (taken again at a continue), in force until ModesGivenBack.
  void ModesTaken(const termios& saved, const termios& raw);
  void ModesGivenBack();

  // The end's writing from now on; the handlers go on reading the last one
  // until it is in place.
  void Publish(EndSnapshot snap);
  const std::string& DumpPath() const { return dumpPath_; }

  // Readable (one byte or more) after a resize or a continue; -1 when the
  // pipe could not be made.
  int WakeFd() const { return wakeRead_; }
  // Whether a continue asked for the whole screen again since the last call.
  bool TakeRedraw();

 private:
  std::string dumpPath_;
  int wakeRead_ = -1;
};

// Whether standard error writes onto the terminal the screen is drawn on
// (drawn: the screen is drawn on standard output's terminal), the same
// device as standard output. Async-signal-safe.
bool ErrorsOnTerminal(bool drawn);

}  // namespace kx
