// kxvault: the program's entry on the real machine.
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/startup.h"
#include "platform/cp437.h"
#include "platform/terminal_main.h"

int main(int argc, char** argv) {
  return kx::RunOnTerminal(argc, argv, [argc, argv](kx::Platform& pf) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kx::Utf8ToCp437(argv[i]));
    kx::StartUp(pf, args, std::getenv("KXPATH"));
  });
}
