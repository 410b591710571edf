// kxvault: the program's entry on the real machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/startup.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/terminal/terminal_main.h"

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would be taken
  // by the next file opened (the key wait would then poll the program's own
  // pipe, and the screen text go into a file).
  if (const int err = kx::posix::OpenClosedStandardDescriptors(); err != 0) {
    std::fprintf(stderr, "kxvault: cannot open /dev/null: %s\n", std::strerror(err));
    return 1;
  }
  const std::function<kx::RunReport(kx::Platform&)> run = [argc, argv](kx::Platform& pf) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kx::Utf8ToCp437(argv[i]));
    return kx::ReportFor(kx::StartUp(pf, args, std::getenv("KXPATH")));
  };
  return kx::RunOnTerminal(argc, argv, run);
}
