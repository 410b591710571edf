// The two archiver programs as functions of their arguments (code page 437
// text, without the program name), with the DOS drive map given.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace kx::zip {

// Exit statuses: 0 success, 1 a failure or refused entry, 2 a bad command line.
int RunPkzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out, std::ostream& err);
int RunPkunzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out, std::ostream& err);

// The shared main of both programs: arguments from the host (UTF-8) to code
// page 437, the drive map from the environment.
int ProgramMain(int argc, char** argv, const char* program,
                int (*run)(const std::vector<std::string>&, const Dos&, std::ostream&, std::ostream&));

// The level -ex stands for, and the others.
inline constexpr int kLevelMaximum = 9;
inline constexpr int kLevelNormal = 6;

}  // namespace kx::zip
