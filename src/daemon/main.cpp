#include <cstdio>
#include <cstdlib>

#include "daemon/entry.h"

int main(int argc, char** argv) {
  int status = veltrane::daemon::Run(argc, argv);
  // Tasks still running are abandoned, not unwound: leave without running static destructors
  // under their feet. quick_exit still runs the at_quick_exit handlers (the device removes its
  // UAPI socket file there).
  std::fflush(nullptr);
  std::quick_exit(status);
}
