#include "daemon/node.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <thread>

#include "core/build_info.h"
#include "core/capacity.h"
#include "core/client.h"
#include "core/config.h"
#include "core/control_socket_settings.h"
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

// The device's listen port once WgInitialize listed it, else the configured one; 0 when unknown.
int WireGuardPort(const tunnels::WireGuard& wg) {
  std::int64_t port = wg.WgListenPort();
  if (port == 0) port = core::Config.Wireguard.Port;
  return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

// A gateway whose firewall drops its WireGuard port is unreachable; the operator opens it.
void WarnWhenPeersCannotReachUs(const tunnels::WireGuard& wg) {
  if (const int port = WireGuardPort(wg)) hostnet::WarnWhenUfwBlocksPort(port);
}

hostnet::HostCheckSettings HostCheckSettingsFromConfig(const tunnels::WireGuard& wg) {
  hostnet::HostCheckSettings s;
  s.gateway = core::Config.Client.Role == "S";
  s.wireguardPort = [&wg] { return WireGuardPort(wg); };
  s.interval = core::HealthInterval(core::Config.Client);
  return s;
}

hostnet::KeeperSettings HostKeeperSettingsFromConfig() {
  hostnet::KeeperSettings s;
  if (core::Config.Client.HostCheckInterval > 0) s.period = std::chrono::seconds(core::Config.Client.HostCheckInterval);
  return s;
}

}  // namespace

// The node's grace hooks: the configuration, the peer table, the saved state, the channel.
controller::OutageGraceHooks Node::GraceHooks() {
  controller::OutageGraceHooks h;
  h.grace = [] { return std::chrono::seconds(core::Config.Client.ControllerOutageGrace); };
  h.hasPeers = [this] {
    for (const auto& p : tunnels::PeerList(tunnels_)) {
      if (!p->Name().empty()) return true;
    }
    return false;
  };
  h.lastHeard = [this] { return std::max(clientData_.Snapshot().LastRecvTime, savedStart_.ReceivedAt()); };
  h.startFromSavedState = [this] { savedStart_.Start(); };
  h.connectionLost = [this] { savedState_.Refresh(); };
  h.stop = [this] {
    if (!channel_.client().connected()) channel_.WsTerminate();
  };
  return h;
}

Node::Node()
    // Client status notifications carry the complete record (public key and address included).
    : clientData_([this] { return daemonClientStatus(wireGuard_, clientData_); }),
      tunnelsPort_(tunnels_, wireGuard_, &savedState_, &savedStart_, &grace_),
      hostPort_(hostState_),
      brokerPort_(&broker_),
      channel_(controller::NodePorts{tunnelsPort_, hostPort_, warnings_, clientData_}, &brokerPort_),
      savedState_([this] { return tunnels::CaptureNodeState(tunnels_, NodeStateOwner(wireGuard_)); }),
      savedStart_(tunnels_, wireGuard_, savedState_, hostPort_),
      grace_(GraceHooks(), clientData_, warnings_),
      health_(channel_, clientData_,
              health::MonitorSources{[this] { return tunnels::PeerList(tunnels_); }, [this] { return wireGuard_.WgGetPeers(); }},
              warnings_),
      tunnels_(channel_, clientData_, &health_,
               tunnels::HostPeerActions(wireGuard_, clientData_, &ufwJournal_, &hostState_)),
      hostKeeper_(hostState_, &ufwJournal_, &ufwReader_, warnings_),
      webNode_(channel_, clientData_, tunnels_, wireGuard_, ufwJournal_, savedState_, grace_, warnings_),
      trace_(packettrace::NewDaemonPacketTrace()),
      controlNode_(webNode_, capture_,
                   BundleSources{webNode_, core::Config, [this] { return clientData_.AuthToken(); },
                                 [this] {
                                   std::lock_guard l(offloadsMu_);
                                   return offloads_;
                                 }}),
      broker_(channel_, clientData_) {}

void Node::StartControlSocket() {
  // The configuration names another socket in /run/veltrane/ (several daemons on one host)
  // and a group that may use it besides root; both were validated when it was read.
  web::ControlSocketOptions options;
  options.path = core::ControlSocketPathOrDefault(core::Config.Webserver.ControlSocket);
  options.group = core::Config.Webserver.ControlSocketGroup;
  auto socket = std::make_unique<web::ControlSocket>(controlNode_, options);
  // Without it the node still runs: capture and bundle are for support, not for traffic.
  if (Error e = socket->Start())
    logging::Errorf("Control socket: %v\n", e);
  else
    controlSocket_ = std::move(socket);
}

int Node::Run() {
  // Before any other task: a SIGHUP from logrotate must never meet the default action.
  ReopenLogsOnHangup();
  // The notification task lives as long as the process; it is never joined.
  std::thread(core::handleNotifications, std::stop_token{}).detach();

  VeltraneInit();
  // Every warning waits the configured delay, when one is set (the first ones come next).
  warnings_.ReplaceDelays(core::WarningDelayOverride(core::Config.Client));

  std::string device = core::GetDeviceName();
  // Rules that a killed predecessor on this device left open go before this run opens any.
  ufwJournal_.Open(device);
  ufwJournal_.RemoveStaleRules();
  savedState_.Open(tunnels::SavedStateFileName(hostnet::StateDirectory(), device));

  logging::PlainLogf("%s\n", core::VersionLine());
  logging::PlainLogf("Tun Device %s\n", device);

  std::promise<void> deviceReady;
  std::future<void> deviceUp = deviceReady.get_future();
  std::thread([this, device, ready = std::move(deviceReady)]() mutable {
    main_wireguard(
        device, trace_.get(), &capture_,
        [this](const std::string& text) {
          std::lock_guard l(offloadsMu_);
          offloads_ = text;
        },
        [&ready] { ready.set_value(); }, warnings_);
  }).detach();
  // The device and its control socket come up within moments; a start that restores tunnels
  // from the saved state counts every second. Past 3 s the start goes on regardless, and the
  // device's own failure ends the process.
  deviceUp.wait_for(std::chrono::seconds(3));

  clientData_.SetStatusPublishing(core::Config.Client.Role == "S");
  VeltraneMain();
  return 0;
}

void Node::VeltraneMain() {
  logging::Infof("VeltraneMain(), waiting for veltrane iface ...");
  calcCapacity();
  logging::Infof("Veltrane Initialize: TunnelCapacity %d\n", core::tunnelCapacity());

  logging::Infof("Calling WgInitialize in VeltraneMain()");
  core::Config.Wireguard.PublicKey = wireGuard_.WgInitialize(core::Config.Wireguard);

  // A failed save leaves the generated keys in use for this run only; say so.
  if (Error e = core::saveConfigFile()) logging::Errorf("saveConfigFile: %v\n", e);
  if (core::Config.Client.Role == "S") WarnWhenPeersCannotReachUs(wireGuard_);

  // From here on what the node puts on the host is kept there.
  hostKeeper_.Start(HostKeeperSettingsFromConfig());

  // Peer status task, statistics task, UDP probe responder.
  health_.Start(health::HealthSettingsFromConfig(clientData_));
  hostChecks_.Start(HostCheckSettingsFromConfig(wireGuard_));

  clientData_.SetStatus("Not Logged In");
  if (core::Config.Webserver.Enable)
    webServer_ = std::make_unique<web::ApiService>(webNode_, core::Config.Webserver, warnings_);
  StartControlSocket();
  hostnet::startupScript(hostnet::NodeScriptContext(clientData_));

  notifier_.Ready(core::ClientStatusTexts(), core::ControllerConnectionStateNotification());
  channel_.Run({[this] {
                  // Peers ended on the way out stay in the saved state: a restart during an
                  // outage starts from it (the controller's own endings deleted it already).
                  savedState_.Hold();
                  notifier_.Stopping();
                  // Nothing is put back from here on: the node takes its own state down.
                  hostState_.Close();
                  tunnels::TerminateAllPeers(tunnels_);
                },
                [this] { hostnet::shutdownScript(hostnet::NodeScriptContext(clientData_)); },
                [this](const controller::ConnectionOutcome& out) { return grace_.ControllerUnreachable(out); },
                {}});  // failed attempts: the channel reports them to the health warnings itself
  savedState_.Hold();  // the loop has ended: what the node holds now stays on disk
  notifier_.Stopping();
  hostState_.Close();
  hostKeeper_.Stop();
  // The request that ended the node (a disconnect through the API) still gets its reply: the
  // process leaves without running destructors.
  webServer_.reset();
  logging::Infof("Veltrane: Shutdown\n");
}

}  // namespace veltrane::daemon
