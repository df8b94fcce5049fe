#include "daemon/main_driver.h"

#include "core/capacity.h"
#include "core/client.h"
#include "core/random.h"
#include "health/os_stats.h"
#include "logging/logger.h"

namespace veltrane::daemon {

Error VeltraneInit(std::optional<core::Configuration> cfg) {
  core::randSeed();
  if (cfg) {
    core::SetConfig(std::move(*cfg));
  } else {
    core::loadConfig();
  }
  logging::OpenConfiguredLog(core::Config.Client.LogFile);
  logging::Infof("VeltraneInit: done\n");
  return {};
}

void calcCapacity() {
  health::OSStats stats = health::GetOSStats();
  core::SetCapacity(core::UsableCpuCount(), stats.MemTotalKB);
}

}  // namespace veltrane::daemon
