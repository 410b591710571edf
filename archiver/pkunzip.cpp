// pkunzip: extracts ZIP archives into a DOS folder.
#include "lib/commands.h"

int main(int argc, char** argv) {
  return kx::zip::ProgramMain(argc, argv, "pkunzip", kx::zip::RunPkunzip);
}
