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
  s.StartedConnectionAttempt = [] { return Error(); };
  s.RunConnection = [] {
    NotAvailable("wsclient_start");
    ConnectionOutcome o;
    o.Recoverable = false;
    o.HasError = true;
    o.Underlying = Error("controller connection not available in this build");
    return o;
  };
  s.OnGracefulConnectionShutdown = [] { return Error(); };
  s.RecoverableErrorThrown = [](const ConnectionOutcome&) { return Error(); };
  s.NonRecoverableErrorThrown = [](const ConnectionOutcome&) { return Error(); };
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
