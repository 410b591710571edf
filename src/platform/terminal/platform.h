// Everything the program uses of the machine, in one record passed
// explicitly: the text screen, the drives, the file channel and the devices.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/command.h"
#include "platform/os/dos.h"
#include "platform/os/file_channel.h"
#include "platform/terminal/devices.h"
#include "platform/terminal/screen.h"

namespace kx {

struct Platform {
  Devices& devices;
  Dos dos;
  TextScreen screen;
  FileChannel channel;
  std::string programDir;  // the folder of the running executable
};

// One poll of the keyboard: shows the screen, then waits a short while (at
// most a quarter of a second, so a caller's clock keeps running) for a key.
// Ends the run (RunEnded with a note) when input that is not a terminal has
// ended, since nothing can answer the wait any more.
std::optional<std::string> PollKey(Platform& pf);

// Waits for a key with no time limit, calling eachPass before every poll
// (the callers redraw the clock there).
std::string WaitKey(Platform& pf, const std::function<void()>& eachPass = {});

// Waits for a key with no time limit at a run's last prompt, after its work
// is done: input that is not a terminal and has ended returns false instead
// of ending the run, so the run keeps its outcome.
bool WaitLastKey(Platform& pf);

// A timed pause of n seconds that ends early at a key, which it uses up.
// Returns true when a key ended it. Ended input lets it run its time out.
bool Pause(Platform& pf, double seconds);

// Where and how long a typed line may be. The field runs on the cursor's row
// from the cursor to lastColumn; a longer line scrolls sideways in it. A
// printable key that would make the line longer than maxLength is refused
// and runs `full` (a short tone when none is given), so no key goes unheard.
struct LineField {
  std::size_t maxLength = 127;  // as the DOS prompt takes
  int lastColumn = kScreenCols;
  std::function<void()> eachPass{};  // before every poll
  std::function<void()> full{};
};

// Reads a typed line with echo in the field, in the colours in force:
// printable keys, Backspace, Left, Right, Home, End and Del edit; Esc clears
// the line; Enter (or CR or LF from a pipe) ends it. Returns the code page
// 437 text.
std::string ReadLine(Platform& pf, const LineField& field = {});

// The command interpreter's view of the platform: its drives and program
// folder; the screen, written at the cursor and shown through the devices;
// and the running children, noted for the signal guard (NoteRunningChild,
// NoteBatchChild).
CommandPlatform CommandPlatformOf(Platform& pf);
// Runs one DOS command line on the platform (see RunCommandLine above).
CommandResult RunCommandLine(Platform& pf, std::string_view commandLine);

}  // namespace kx
