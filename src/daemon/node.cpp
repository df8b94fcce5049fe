#include "daemon/node.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include "core/build_info.h"
#include "core/capacity.h"
#include "core/client.h"
#include "core/config.h"
#include "core/notifications.h"
#include "daemon/hangup.h"
#include "daemon/main_driver.h"
#include "daemon/wg_main.h"
#include "health/warning_timing.h"
#include "hostnet/scripts.h"
#include "hostnet/ufw_port_check.h"
#include "logging/logger.h"
#include "tunnels/peer_table.h"
#include "tunnels/wg_config.h"
#include "web/service.h"

namespace veltrane::daemon {
namespace {

// The device's listen port once WgInitialize listed it, else the configured one; 0 when unknown.
int WireGuardPort() {
  std::int64_t port = tunnels::WgListenPort.load();
  if (port == 0) port = core::Config.Wireguard.Port;
  return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

// A gateway whose firewall drops its WireGuard port is unreachable; the operator opens it.
void WarnWhenPeersCannotReachUs() {
  if (const int port = WireGuardPort()) hostnet::WarnWhenUfwBlocksPort(port);
}

hostnet::HostCheckSettings HostCheckSettingsFromConfig() {
  hostnet::HostCheckSettings s;
  s.gateway = core::Config.Client.Role == "S";
  s.wireguardPort = WireGuardPort;
  s.interval = health::HealthInterval();
  s.gatewayDelay = health::WarningDelay(hostnet::kGatewayWarningDelay);
  s.logDelay = health::WarningDelay(hostnet::kLogWarningDelay);
  return s;
}

}  // namespace

Node::Node()
    : brokerPort_(&broker_),
      channel_(controller::NodePorts{tunnelsPort_, hostPort_, warnings_}, &brokerPort_),
      health_(channel_,
              health::MonitorSources{[] { return tunnels::PeerList(); }, [] { return tunnels::WgGetPeers(); }},
              warnings_),
      tunnels_(channel_, &health_, tunnels::HostPeerActions(&ufwJournal_)),
      webNode_(channel_, warnings_),
      trace_(packettrace::NewDaemonPacketTrace()),
      broker_(channel_, core::Client) {
  // Client status notifications carry the complete record (public key and address included).
  core::SetClientStatusBuilder(daemonClientStatus);
}

int Node::Run() {
  // Before any other task: a SIGHUP from logrotate must never meet the default action.
  ReopenLogsOnHangup();
  // The notification task lives as long as the process; it is never joined.
  std::thread(core::handleNotifications, std::stop_token{}).detach();

  VeltraneInit();

  std::string device = core::GetDeviceName();
  // Rules that a killed predecessor on this device left open go before this run opens any.
  ufwJournal_.Open(device);
  ufwJournal_.RemoveStaleRules();

  logging::PlainLogf("%s\n", core::VersionLine());
  logging::PlainLogf("Tun Device %s\n", device);

  std::thread([device, trace = trace_.get(), &warnings = warnings_] { main_wireguard(device, trace, warnings); })
      .detach();
  // A fixed pause for the device and its control socket to come up.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  core::AppNotify.store(core::Config.Client.Role == "S");
  VeltraneMain();
  return 0;
}

void Node::VeltraneMain() {
  logging::Infof("VeltraneMain(), waiting for veltrane iface ...");
  calcCapacity();
  logging::Infof("Veltrane Initialize: TunnelCapacity %d\n", core::tunnelCapacity());

  logging::Infof("Calling WgInitialize in VeltraneMain()");
  core::Config.Wireguard.PublicKey = tunnels::WgInitialize(core::Config.Wireguard);

  // A failed save leaves the generated keys in use for this run only; say so.
  if (Error e = core::saveConfigFile()) logging::Errorf("saveConfigFile: %v\n", e);
  if (core::Config.Client.Role == "S") WarnWhenPeersCannotReachUs();

  // Peer status task, statistics task, UDP probe responder.
  health_.Start(health::HealthSettingsFromConfig());
  hostChecks_.Start(HostCheckSettingsFromConfig());

  core::Client.SetStatus("Not Logged In");
  if (core::Config.Webserver.Enable) webServer_ = web::webServer(webNode_, core::Config.Webserver);
  hostnet::startupScript(hostnet::NodeScriptContext());

  notifier_.Ready(core::ClientStatusTexts(), core::ControllerConnectionStateNotification());
  channel_.Run({[this] {
                  notifier_.Stopping();
                  tunnels::TerminateAllPeers();
                },
                [] { hostnet::shutdownScript(hostnet::NodeScriptContext()); },
                {}});  // the channel reports failed attempts to the health warnings itself
  notifier_.Stopping();
  logging::Infof("Veltrane: Shutdown\n");
}

}  // namespace veltrane::daemon
