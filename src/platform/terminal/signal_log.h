// The activity log entry of a run ended by a signal: prepared in a normal
// context, written by the signal handler with async-signal-safe calls alone.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>

namespace kx {

// One entry, ready to be completed with the signal's name and the time.
struct SignalLogEntry {
  int folderFd = -1;  // the log's folder (O_PATH), or -1
  char leaf[256] = {};
  char head[512] = {};
  std::size_t headSize = 0;
  volatile std::sig_atomic_t armed = 0;
  volatile std::sig_atomic_t utcOffset = 0;  // seconds east of UTC, local time now
};

// Arms the entry for the log file at hostPath: head (the log's own bytes)
// is written first, then "SIGTERM at hh:mm:ss on mm-dd-yyyy" and CR LF.
// False, and nothing armed, when the folder cannot be opened or the name or
// head is too long for the prepared buffers.
bool ArmSignalLogEntry(SignalLogEntry& entry, const std::string& hostPath, std::string_view head);
void DisarmSignalLogEntry(SignalLogEntry& entry);
// Takes the local clock's UTC offset again (normal context only).
void RefreshUtcOffset(SignalLogEntry& entry);

// Appends the entry for signal sig to the log when it is armed and the log
// file exists (it is never created: a log without its settings would be a
// damaged KXVAULT.CFG). True when the whole entry was written; its time,
// kTimeOnDateSize characters, then goes to `when` if given.
// Async-signal-safe.
bool WriteSignalLogEntry(const SignalLogEntry& entry, int sig, char* when = nullptr);

// "SIGTERM" and the like for the signals that end a run; "signal" else.
const char* EndSignalName(int sig);

// "hh:mm:ss on mm-dd-yyyy" for seconds since the epoch already in local
// time; writes kTimeOnDateSize characters. Async-signal-safe.
constexpr std::size_t kTimeOnDateSize = 22;
void FormatTimeOnDate(long long localSeconds, char* out);

}  // namespace kx
