// Running a program on the real machine: the real devices over the terminal
// (or pipes), signal handling, and the end of the run (terminal restored,
// final screen written, screen dump).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

struct Platform;

// What a run hands back to be written after its final screen (UTF-8 text).
struct RunReport {
  int status = 0;
  // Follows the final screen's text on standard output that is not a
  // terminal the screen was drawn on.
  std::string afterScreen{};
  std::vector<std::string> errorLines{};  // standard error, always
  // Standard error, unless it is the terminal the screen was drawn on.
  std::vector<std::string> offScreenLines{};
};

// Sets up the real platform from the environment, runs body, and ends the
// run whatever way body leaves: normally with its report, by RunEnded
// (status 0, its note on standard error), by an uncaught exception (a
// message, status 1), by SIGINT, SIGTERM, SIGHUP or SIGQUIT (status 128 +
// signal), or by a crash signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL:
// the process then ends by that signal's default action, with a core where
// the limits allow one). In every case the terminal's modes and colours are
// restored, the cursor stands below the screen, the final screen is
// written to standard output when that is not a terminal, and to
// KXVAULT_SCREEN_DUMP when set; the report's lines follow. KXVAULT_SOUND
// selects the speaker: auto (ALSA when a device opens), off, or wav:FILE.
// Stopped (SIGTSTP), the terminal is given back as at the end; continued,
// it is taken again and the screen drawn whole. Returns the process exit
// status.
int RunOnTerminal(int argc, char** argv, const std::function<RunReport(Platform&)>& body);
// A body with nothing to report: status 0 when it returns. (A caller with a
// report passes a std::function<RunReport(Platform&)> to pick the one above.)
int RunOnTerminal(int argc, char** argv, const std::function<void(Platform&)>& body);

// From now until StopSignalLogEntry (or the end of the run), a run ended by
// SIGINT, SIGTERM, SIGHUP or SIGQUIT appends one entry to the log file at
// hostPath when that file exists: head (the log's own bytes: the entry's
// separator lines and first words), the signal's name ("SIGTERM"), " at ",
// the local "hh:mm:ss on mm-dd-yyyy", CR LF. Nothing is armed when the
// folder cannot be opened.
void StartSignalLogEntry(const std::string& hostPath, std::string_view head);
void StopSignalLogEntry();

// What a run ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT reports, as every
// other end does: after the final screen on standard output that is not a
// terminal, "Activity log entries of this run:" with the entries so far and
// the signal's own entry when it reached the log; on standard error the
// error lines, then, unless it is the terminal the screen is drawn on, the
// off-screen lines and a last line "kxvault: /B was ended by SIGTERM (3
// entries logged)". The run publishes it again whenever it changes; the
// signal handler only writes what was published last.
struct SignalEndReport {
  std::string command{};                      // "/B", UTF-8; may be empty
  std::vector<std::string> entries{};         // logged so far, UTF-8
  std::size_t unlogged = 0;                   // entries that could not be logged
  std::vector<std::string> errorLines{};      // standard error, always
  std::vector<std::string> offScreenLines{};  // standard error off the screen
};
void PublishSignalEndReport(const SignalEndReport& report);

// The program the run waits for (0: none). A run ended by a signal sends it
// SIGTERM before it ends, so that no archiver outlives the run that started
// it (a signal sent to kxvault alone, as by kill or a service manager that
// names the main process, would otherwise leave it writing). The pid stays
// noted until the child is reaped, so a pid the kernel gives to another
// process is never signalled.
void NoteRunningChild(int pid);
// The same for the children of a command batch, several at once: each
// started one is noted (running) until it has exited and before it is
// reaped (not running). Every noted child gets SIGTERM.
void NoteBatchChild(int pid, bool running);

}  // namespace kx
