// kxvault: the program's entry on the real machine.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "frame/startup.h"
#include "platform/os/cp437.h"
#include "platform/terminal/terminal_main.h"

int main(int argc, char** argv) {
  const std::function<kx::RunReport(kx::Platform&)> run = [argc, argv](kx::Platform& pf) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kx::Utf8ToCp437(argv[i]));
    return kx::ReportFor(kx::StartUp(pf, args, std::getenv("KXPATH")));
  };
  return kx::RunOnTerminal(argc, argv, run);
}
