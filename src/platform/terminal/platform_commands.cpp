// The command interpreter of the OS half, run on the terminal's platform.
#include "platform/terminal/platform.h"
#include "platform/terminal/terminal_main.h"

namespace kx {

CommandPlatform CommandPlatformOf(Platform& pf) {
  return {
      .dos = pf.dos,
      .programDir = pf.programDir,
      .writeScreen = [&pf](std::string_view text) { pf.screen.WriteTeletype(text); },
      .showScreen = [&pf] { pf.devices.Present(pf.screen); },
      .childRunning = [](int pid) { NoteRunningChild(pid); },
      .batchChild = [](int pid, bool running) { NoteBatchChild(pid, running); },
  };
}

CommandResult RunCommandLine(Platform& pf, std::string_view commandLine) {
  return RunCommandLine(CommandPlatformOf(pf), commandLine);
}

}  // namespace kx
