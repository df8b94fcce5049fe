#include "daemon/seams.h"

#include "logging/logger.h"

namespace veltrane::daemon {

namespace {

void NotAvailable(std::string_view hook) { logging::Infof("%s: not available in this build\n", hook); }

}  // namespace

DaemonSeams DefaultSeams() {
  DaemonSeams s;
  s.StartWireGuard = [](const std::string&) { NotAvailable("main_wireguard"); };
  s.WgInitialize = [](const core::WgConfig&) { NotAvailable("WgInitialize"); };
  s.StartPeersStatusTask = [] { NotAvailable("peersStatusTask"); };
  s.StartStatsTask = [] { NotAvailable("statsTask"); };
  s.StartUdpPingListener = [] { NotAvailable("UdpPingListener"); };
  s.StartWebServer = [] { NotAvailable("webServer"); };
  s.RunStartupScript = [] { NotAvailable("startupScript"); };
  s.RunShutdownScript = [] { NotAvailable("shutdownScript"); };
  s.TerminateAllPeers = [] { NotAvailable("TerminateAllPeers"); };
  s.ControllerLoop = [](std::function<void()>, std::function<void()>) { NotAvailable("ControllerLoop"); };
  return s;
}

DaemonSeams& Seams() {
  static DaemonSeams seams = [] {
    DaemonSeams s = DefaultSeams();
    InstallModules(s);
    return s;
  }();
  return seams;
}

}  // namespace veltrane::daemon
