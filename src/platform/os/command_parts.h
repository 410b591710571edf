// The parts of the DOS command interpreter: where standard output goes, the
// built-in commands, and outside programs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/command.h"
#include "platform/os/posix.h"

namespace kx {
namespace command {

inline constexpr const char* kBadCommand = "Bad command or file name";

// Where standard output goes: the screen, nowhere, or a host file.
struct Output {
  const CommandPlatform& pf;
  bool toScreen = true;
  int fd = -1;  // a file or /dev/null when not to the screen

  void Write(std::string_view text) const;
  void Line(std::string_view text) const;  // text, CR, LF
};

// Shows a message as the command's output and fails with it as the reason.
CommandResult Fail(const Output& out, const std::string& message);

// The built-ins; args are the words after the verb.
CommandResult RunCopy(const CommandPlatform& pf, const std::vector<std::string>& args,
                      const Output& out);
CommandResult RunRename(const CommandPlatform& pf, const std::vector<std::string>& args,
                        const Output& out);

// The host path of the program a command's first word names, if there is one.
std::optional<std::string> FindProgram(const CommandPlatform& pf, const std::string& name);
// Starts the program and waits for it, showing or discarding what it prints.
CommandResult RunProgram(const CommandPlatform& pf, const std::string& program,
                         const std::vector<std::string>& words, const Output& out);

// A command line split into words, with standard output's redirection taken out.
struct ParsedLine {
  std::vector<std::string> words;
  std::optional<std::string> redirect;  // the target of > or >>
  bool append = false;
};
ParsedLine ParseLine(std::string_view line);
// Whether a redirection's target is the NUL device.
bool IsNulDevice(const std::string& target);

// The pieces of RunProgram, for the batch of command_batch.h too.

// A started child and the read ends of its output pipes (standard output's
// only when it goes to the screen).
struct Child {
  pid_t pid = 0;
  posix::Fd outRead, errRead;
};

// Starts the program with no standard input, in the current directory's
// host folder, with `extraEnvironment` ("NAME=value") added to the child's
// environment. `started` gets the child's process id while the signals that
// end a run are held back, so that a handler never runs between the start
// and the noting of a child it must stop. Returns 0, or the errno of a
// start that failed.
int StartProgram(const CommandPlatform& pf, const std::string& program,
                 const std::vector<std::string>& words, const Output& out,
                 const std::vector<std::string>& extraEnvironment, Child& child,
                 const std::function<void(pid_t)>& started);

// What a child prints: its standard error cut into lines, and for each
// pipe an incomplete UTF-8 sequence held for the next read.
struct ChildOutput {
  std::string errLine;  // the line being received
  std::vector<std::string> errorLines;
  std::size_t moreErrorLines = 0;
  std::size_t keptBytes = 0;
  std::string firstLine;  // the reason of a failure
  std::string outPending, errPending;
};

// Keeps a piece of the child's output and, when output goes to the screen,
// shows its complete characters.
void TakeOutput(const CommandPlatform& pf, const Output& out, bool isErr, std::string_view chunk,
                ChildOutput& got);
// After both pipes have ended: the last line kept, and the rest of an
// incomplete character shown when output goes to the screen.
void EndOutput(const CommandPlatform& pf, const Output& out, ChildOutput& got);
// Reads one piece from a readable pipe of the child into `got`; false once
// the pipe has ended (it is closed then).
bool ReadPipe(const CommandPlatform& pf, const Output& out, Child& child, bool isErr,
              ChildOutput& got);

// Waits for the child to exit; `exited` runs once it has, before it is
// reaped. The result: its status, and for a failure the first line of its
// standard error or its exit status.
CommandResult WaitChild(pid_t pid, ChildOutput& got, const std::function<void()>& exited);

}  // namespace command
}  // namespace kx
