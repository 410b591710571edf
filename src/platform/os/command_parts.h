// The parts of the DOS command interpreter: where standard output goes, the
// built-in commands, and outside programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/command.h"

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

}  // namespace command
}  // namespace kx
