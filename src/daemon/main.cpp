#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/entry.h"

int main(int argc, char** argv) {
  // glibc gives every thread that allocates an arena of its own, up to eight per core; the
  // daemon's threads are mostly asleep and the data plane does not allocate per packet, so two
  // arenas serve it and spare the idle daemon the resident pages of a dozen half-used heaps.
  mallopt(M_ARENA_MAX, 2);
  int status = veltrane::daemon::Run(argc, argv);
  // Tasks still running are abandoned, not unwound: leave without running static destructors
  // under their feet. quick_exit still runs the at_quick_exit handlers (the device removes its
  // UAPI socket file there).
  std::fflush(nullptr);
  std::quick_exit(status);
}
