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

void VeltraneMain(DaemonSeams& seams) {
  logging::Infof("VeltraneMain(), waiting for veltrane iface ...");
  calcCapacity();
  logging::Infof("Veltrane Initialize: TunnelCapacity %d\n", core::tunnelCapacity());

  logging::Infof("Calling WgInitialize in VeltraneMain()");
  seams.WgInitialize(core::Config.Wireguard);

  // A failed save leaves the generated keys in use for this run only; say so.
  if (Error e = core::saveConfigFile()) logging::Errorf("saveConfigFile: %v\n", e);

  seams.StartPeersStatusTask();
  seams.StartStatsTask();
  seams.StartUdpPingListener();

  core::Client.SetStatus("Not Logged In");
  if (core::Config.Webserver.Enable) seams.StartWebServer();
  seams.RunStartupScript();

  seams.ControllerLoop(seams.TerminateAllPeers, seams.RunShutdownScript);
  logging::Infof("Veltrane: Shutdown\n");
}

}  // namespace veltrane::daemon
