// Runs a built program as a user would: with an environment of our own,
// bytes on standard input, and standard output captured (a pipe), or on a
// pseudo-terminal.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kx::e2e {

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output (or everything the pty received)
  std::string err;  // standard error (pipes only)
};

struct ProgramSpec {
  std::string program;                     // path of the executable
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // set on top of a clean environment
  std::filesystem::path cwd;               // working folder
  std::string input;                       // bytes for standard input (pipes)
  std::chrono::seconds timeout{60};        // killed after this
};

// Standard input and output are pipes; the input is written and closed.
ProgramRun RunWithPipes(const ProgramSpec& spec);

// The program runs on a pseudo-terminal of 80x25. keys are written to it
// after `keyDelay`; if `signalAfter` is positive, that signal is sent once
// the program has drawn something and `keyDelay` has passed.
ProgramRun RunOnPty(const ProgramSpec& spec, const std::string& keys,
                    std::chrono::milliseconds keyDelay, int signalAfter = 0);
// The same with several writes, each `gap` after the one before (the first
// once the program has drawn something); the signal follows the last write
// by another gap.
ProgramRun RunOnPty(const ProgramSpec& spec, const std::vector<std::string>& writes,
                    std::chrono::milliseconds gap, int signalAfter = 0);

std::string ReadText(const std::filesystem::path& path);

// A temporary board: drive C: (with \KXSAVE) and an empty backup drive D:
// in a folder of their own, removed at the end.
struct TempDrives {
  std::filesystem::path base, c, d;
  explicit TempDrives(const char* prefix);
  ~TempDrives();
  TempDrives(const TempDrives&) = delete;
  TempDrives& operator=(const TempDrives&) = delete;
  // Writes a file below C:, making its folders.
  void Write(const std::filesystem::path& rel, const std::string& text) const;
  // The built kxvault with these arguments and input, run in C:'s root with
  // the two drives mapped, KXPATH C:\KX and no sound.
  ProgramSpec Kxvault(std::vector<std::string> args, std::string input = {}) const;
};

}  // namespace kx::e2e
