#include "daemon/entry.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/build_info.h"
#include "core/client.h"
#include "core/config.h"
#include "core/notifications.h"
#include "daemon/main_driver.h"
#include "daemon/seams.h"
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

  // The notification task lives as long as the process; it is never joined.
  std::thread(core::handleNotifications, std::stop_token{}).detach();

  VeltraneInit();

  std::string device = core::GetDeviceName();
  logging::PlainLogf("%s\n", core::VersionLine());
  logging::PlainLogf("Tun Device %s\n", device);

  DaemonSeams& seams = Seams();
  std::thread([&seams, device] { seams.StartWireGuard(device); }).detach();
  // A fixed pause for the device and its control socket to come up.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  core::AppNotify.store(core::Config.Client.Role == "S");
  VeltraneMain(seams);
  return 0;
}

}  // namespace veltrane::daemon
