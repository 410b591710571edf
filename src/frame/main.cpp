// kxvault: the program's entry on the real machine.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "frame/startup.h"
#include "platform/cp437.h"
#include "platform/terminal_main.h"

int main(int argc, char** argv) {
  std::string note;
  const int status = kx::RunOnTerminal(argc, argv, [argc, argv, &note](kx::Platform& pf) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kx::Utf8ToCp437(argv[i]));
    note = kx::StartUp(pf, args, std::getenv("KXPATH")).note;
  });
  // After the terminal is restored and the last screen written.
  if (!note.empty()) std::cerr << note << "\n";
  return status;
}
