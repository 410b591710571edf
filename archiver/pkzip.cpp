// pkzip: makes, adds to and freshens ZIP archives of DOS files.
#include "lib/commands.h"

int main(int argc, char** argv) {
  return kx::zip::ProgramMain(argc, argv, "pkzip", kx::zip::RunPkzip);
}
