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
#include "hostnet/scripts.h"
#include "hostnet/ufw_port_check.h"
#include "logging/logger.h"
#include "tunnels/peer_table.h"
#include "tunnels/wg_config.h"
#include "web/service.h"

namespace veltrane::daemon {
namespace {

// A gateway whose firewall drops its WireGuard port is unreachable; the operator opens it.
void WarnWhenPeersCannotReachUs() {
  std::int64_t port = tunnels::WgListenPort.load();  // the device's, once WgInitialize listed it
  if (port == 0) port = core::Config.Wireguard.Port;
  if (port > 0) hostnet::WarnWhenUfwBlocksPort(static_cast<int>(port));
}

}  // namespace

Node::Node()
    : brokerPort_(&broker_),
      channel_(controller::NodePorts{tunnelsPort_, hostPort_}, &brokerPort_),
      health_(channel_, health::MonitorSources{[] { return tunnels::PeerList(); },
                                               [] { return tunnels::WgGetPeers(); }}),
      tunnels_(channel_, &health_, tunnels::HostPeerActions(&ufwJournal_)),
      webNode_(channel_),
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

  std::thread([device, trace = trace_.get()] { main_wireguard(device, trace); }).detach();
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

  core::Client.SetStatus("Not Logged In");
  if (core::Config.Webserver.Enable) webServer_ = std::make_unique<web::ApiService>(webNode_, core::Config.Webserver, warnings_);
  hostnet::startupScript(hostnet::NodeScriptContext());

  notifier_.Ready(core::ClientStatusTexts(), core::ControllerConnectionStateNotification());
  channel_.Run({[this] {
                  notifier_.Stopping();
                  tunnels::TerminateAllPeers();
                },
                [] { hostnet::shutdownScript(hostnet::NodeScriptContext()); }});
  notifier_.Stopping();
  logging::Infof("Veltrane: Shutdown\n");
}

}  // namespace veltrane::daemon
