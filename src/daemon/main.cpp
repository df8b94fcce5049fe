#include <cstdio>
#include <cstdlib>

#include "daemon/entry.h"

int main(int argc, char** argv) {
  int status = veltrane::daemon::Run(argc, argv);
  // Tasks still running are abandoned, not unwound: leave without running static destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
