// kxvault: the program's entry on the real machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "frame/startup.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/terminal/terminal_main.h"

namespace {

constexpr const char* kUsage =
    "Usage: kxvault /B | /R | /C | /L | /D\n"
    "  /B back the board up   /R restore it   /C configure\n"
    "  /L show the configuration and log      /D purge the log\n"
    "Run it in the folder that holds KXSAVE, with KXPATH (the board's home, such as\n"
    "KXPATH='C:\\KX') and the drive folders KXVAULT_DRIVE_<letter> set.\n"
    "See the manual page: man kxvault\n";

// --help and --version, as the lone argument, are answered before anything
// else: no drive, \KXSAVE or terminal is looked at.
bool AnsweredInfoRequest(int argc, char** argv) {
  if (argc != 2) return false;
  const std::string_view arg = argv[1];
  if (arg == "--help") {
    std::cout << kUsage;
  } else if (arg == "--version") {
    std::cout << "kxvault " << KX_VERSION << "\n";
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would be taken
  // by the next file opened (the key wait would then poll the program's own
  // pipe, and the screen text go into a file).
  if (const int err = kx::posix::OpenClosedStandardDescriptors(); err != 0) {
    std::fprintf(stderr, "kxvault: cannot open /dev/null: %s\n", std::strerror(err));
    return 1;
  }
  if (AnsweredInfoRequest(argc, argv)) return 0;
  const std::function<kx::RunReport(kx::Platform&)> run = [argc, argv](kx::Platform& pf) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kx::Utf8ToCp437(argv[i]));
    return kx::ReportFor(kx::StartUp(pf, args, std::getenv("KXPATH")));
  };
  return kx::RunOnTerminal(argc, argv, run);
}
