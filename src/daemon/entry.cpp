#include "daemon/entry.h"

#include <cstdio>
#include <string_view>

#include "core/build_info.h"
#include "core/config.h"
#include "daemon/node.h"
#include "logging/logger.h"

namespace veltrane::daemon {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  if (argc < 2) return cl;
  std::string_view first = argv[1];
  if (first == "-c" || first == "--config") {
    if (argc > 2) cl.ConfigFile = argv[2];
  } else if (first == "-v" || first == "--version") {
    cl.PrintVersion = true;
  }
  return cl;
}

int Run(int argc, char** argv) {
  // Lines logged before the configuration names its own log file go to the default one.
  logging::OpenLogFile(logging::kDefaultLogFile);

  CommandLine cl = ParseCommandLine(argc, argv);
  if (cl.PrintVersion) {
    std::printf("%s\n", core::VersionLine().c_str());
    return 0;
  }
  if (cl.ConfigFile) core::SetConfigFile(*cl.ConfigFile);

  // The node lives until the process ends: its tasks are abandoned at exit, not unwound.
  Node* node = new Node();
  return node->Run();
}

}  // namespace veltrane::daemon
