// The two archiver programs as functions of their arguments (code page 437
// text, without the program name), with the DOS drive map given.
#pragma once

#include <cstdint>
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

// The libdeflate levels the options stand for, chosen by measurement on the
// benchmark tree (bench/README.md). -ex compresses files up to
// kSmallFileMax with near-optimal parsing (level 10), which is cheap on
// small files and gains most there, and larger files with level 7, which
// on large logs and record files is as small as levels 8 and 9 at half
// their time; together they come out smaller than Info-ZIP's zip -9.
inline constexpr int kLevelMaximum = 7;
inline constexpr int kLevelMaximumSmallFiles = 10;
inline constexpr std::uint64_t kSmallFileMax = 1u << 20;
inline constexpr int kLevelNormal = 6;

}  // namespace kx::zip
