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

namespace veltrane::daemon {
namespace {

// Tasks whose modules are not part of this build yet.
void NotAvailable(std::string_view task) { logging::Infof("%s: not available in this build\n", task); }

// A gateway whose firewall drops its WireGuard port is unreachable; the operator opens it.
void WarnWhenPeersCannotReachUs() {
  std::int64_t port = tunnels::WgListenPort.load();  // the device's, once WgInitialize listed it
  if (port == 0) port = core::Config.Wireguard.Port;
  if (port > 0) hostnet::WarnWhenUfwBlocksPort(static_cast<int>(port));
}

}  // namespace

Node::Node()
    : channel_(controller::NodePorts{tunnelsPort_, hostPort_}, /*broker=*/nullptr),
      tunnels_(channel_, /*prober=*/nullptr, tunnels::HostPeerActions(&ufwJournal_)) {}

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

  std::thread([device] { main_wireguard(device); }).detach();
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

  NotAvailable("peersStatusTask");
  NotAvailable("statsTask");
  NotAvailable("UdpPingListener");

  core::Client.SetStatus("Not Logged In");
  if (core::Config.Webserver.Enable) NotAvailable("webServer");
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
