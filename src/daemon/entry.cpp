#include "daemon/entry.h"

#include <cstdio>
#include <string_view>

#include "version.h"

namespace veltrane::daemon {

int Run(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "-v" || std::string_view(argv[1]) == "--version")) {
    std::printf("Veltrane v%s WG v%s for %s-%s\n\n", VELTRANE_VERSION, "2.3.1", "linux", "amd64");
    return 0;
  }
  return 0;
}

}  // namespace veltrane::daemon
