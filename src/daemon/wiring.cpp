// The composition root: each module that provides a hook of the start sequence or of the
// controller loop installs it here, e.g.
//   seams.WgInitialize = [](const core::WgConfig& c) { tunnels::WgInitialize(c); };
// and adds its library to src/daemon/CMakeLists.txt. Hooks not set here keep their defaults.
#include "controller/controller_loop.h"
#include "controller/dispatch.h"
#include "controller/dispatch_hooks.h"
#include "controller/login.h"
#include "core/config.h"
#include "core/notifications.h"
#include "daemon/seams.h"
#include "daemon/web_node.h"
#include "daemon/wg_main.h"
#include "hostnet/interface_config.h"
#include "hostnet/scripts.h"
#include "tunnels/controller_peer.h"
#include "tunnels/peer_table.h"
#include "tunnels/seams.h"
#include "tunnels/stale_peers.h"
#include "tunnels/tunnels.h"
#include "tunnels/wg_config.h"
#include "web/service.h"

namespace veltrane::daemon {

namespace {

// What login and dispatch use of the tunnels and of the host.
controller::ControllerHooks controllerHooks() {
  controller::ControllerHooks h;
  auto& t = h.tunnels;
  t.peerGet = [](const std::string& name) -> std::optional<controller::PeerRef> {
    std::shared_ptr<tunnels::Peer> p = tunnels::peerGet(name);
    if (!p) return std::nullopt;
    controller::PeerRef ref;
    p->Read([&](const tunnels::PeerData& d) {
      ref.EnclaveId = d.EnclaveId;
      ref.Role = d.Role;
    });
    ref.Terminate = [p] { p->Terminate(); };
    ref.ChangeStatus = [p](const std::string& s) { p->ChangeStatus(s); };
    return ref;
  };
  t.sendPeerInfoReq = [](const core::PolicyInfo& p) { return tunnels::sendPeerInfoReq(p); };
  t.processPeerInfo = [](const std::string& msg) { return tunnels::processPeerInfo(msg); };
  t.TerminatePeersFromAdapter = [](const std::string& key) { tunnels::TerminatePeersFromAdapter(key); };
  t.ConfigureWgControllerKey = [](const std::string& key) { tunnels::ConfigureWgControllerKey(key); };
  t.cleanPeersProcess = [] { tunnels::cleanPeersProcess(); };
  t.WgGetMyPublicKey = [] { return tunnels::WgGetMyPublicKey(); };
  t.WgListenPort = [] { return tunnels::WgListenPort.load(); };
  h.host.ConfigureInterface = [](const std::string& vip) { hostnet::ConfigureInterface(core::GetDeviceName(), vip); };
  h.host.myLocalAddresses = [] { return hostnet::myLocalAddresses(); };
  return h;
}

}  // namespace

void InstallModules(DaemonSeams& seams) {
  seams.StartWireGuard = [](const std::string& device) { main_wireguard(device); };
  // Tunnels: WireGuard start-up (it writes the derived public key into the section itself),
  // ending every peer, and the gateway's peer status reports to the controller.
  seams.WgInitialize = [](const core::WgConfig&) { tunnels::WgInitialize(core::Config.Wireguard); };
  seams.TerminateAllPeers = [] { tunnels::TerminateAllPeers(); };
  core::SetPeerStatusReporter(tunnels::NotifyPeerStatusChanged);

  // Operator scripts: the start-up script before the controller loop, the shutdown script when
  // the daemon stops for good.
  seams.RunStartupScript = [] { hostnet::startupScript(hostnet::NodeScriptContext()); };
  seams.RunShutdownScript = [] { hostnet::shutdownScript(hostnet::NodeScriptContext()); };

  // The controller channel: the process-wide transport logs in on every connection and hands
  // each message to the dispatcher; the tunnels send their requests through it.
  controller::SetControllerHooks(controllerHooks());
  controller::InstallLoginTask(controller::Transport());
  controller::InstallMessageHandler(controller::Transport());
  tunnels::SetControllerSender([](std::shared_ptr<const rpc::RPCMessageIdentifiable> req) {
    return controller::SendRequest(controller::veltraneRequest{std::move(req), nullptr});
  });
  // The loopback web server over the node, and the complete status record for the client
  // status notifications.
  core::SetClientStatusBuilder(daemonClientStatus);
  seams.StartWebServer = [] {
    static DaemonWebNode node;
    static std::unique_ptr<web::WebServer> server = web::webServer(node, core::Config.Webserver);
  };
  seams.ControllerLoop = [](std::function<void()> terminateAllPeers, std::function<void()> shutdownScript) {
    controller::ControllerLoop({std::move(terminateAllPeers), std::move(shutdownScript)});
  };
}

}  // namespace veltrane::daemon
