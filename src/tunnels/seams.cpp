#include "tunnels/seams.h"

#include <mutex>

#include "core/client.h"
#include "core/config.h"
#include "core/paths.h"
#include "hostnet/interface_config.h"
#include "hostnet/scripts.h"
#include "hostnet/ufw.h"
#include "logging/logger.h"
#include "tunnels/wg_config.h"

namespace veltrane::tunnels {
namespace {

std::mutex g_seams_mu;  // guards the three hooks below
ControllerSender g_sender;
PingSender g_ping;
PeerActions g_actions;

std::string DeviceName() {
  auto dev = getDevice();
  return dev ? dev->name : std::string();
}

hostnet::ScriptContext ScriptContextNow() {
  core::ClientFields c = core::Client.Snapshot();
  hostnet::ScriptContext ctx;
  ctx.upScript = core::getPath(core::Config.Client.UpScript);
  ctx.downScript = core::getPath(core::Config.Client.DownScript);
  ctx.virtualIP = c.VirtualIP;
  ctx.sourceNetwork = c.SourceNetwork;
  return ctx;
}

}  // namespace

void SetControllerSender(ControllerSender sender) {
  std::lock_guard lk(g_seams_mu);
  g_sender = std::move(sender);
}

Error SendToController(std::shared_ptr<const rpc::RPCMessageIdentifiable> request) {
  ControllerSender sender;
  {
    std::lock_guard lk(g_seams_mu);
    sender = g_sender;
  }
  if (!sender) return Error("no controller connection");
  return sender(std::move(request));
}

void SetPingSender(PingSender sender) {
  std::lock_guard lk(g_seams_mu);
  g_ping = std::move(sender);
}

void SendPing(const std::shared_ptr<Peer>& peer) {
  PingSender ping;
  {
    std::lock_guard lk(g_seams_mu);
    ping = g_ping;
  }
  if (ping) {
    ping(peer);
  } else {
    logging::Debugf("SendPing %s: probes not available in this build\n", peer ? peer->Name() : "");
  }
}

PeerActions DefaultPeerActions() {
  PeerActions a;
  a.addRoutes = [](const PeerData& d) { hostnet::addRoutes(d, DeviceName()); };
  a.addGatewayRoutes = [](const PeerData& d) { hostnet::addGatewayRoutes(d, DeviceName()); };
  a.addUfwRoutes = [](const PeerData& d) { hostnet::addUfwRoutes(d); };
  a.removeGatewayRoutes = [](const std::string& vip) { hostnet::removeGatewayRoutes(vip); };
  a.upScript = [](const PeerData& d) { hostnet::upScript(d, ScriptContextNow()); };
  a.downScript = [](const PeerData& d) { hostnet::downScript(d, ScriptContextNow()); };
  a.configurePeer = [](const PeerData& d) { return WgConfigurePeer(d); };
  a.removePeer = [](const PeerData& d) { return WgRemovePeer(d); };
  return a;
}

void SetPeerActions(PeerActions actions) {
  std::lock_guard lk(g_seams_mu);
  g_actions = std::move(actions);
}

PeerActions CurrentPeerActions() {
  PeerActions a;
  {
    std::lock_guard lk(g_seams_mu);
    a = g_actions;
  }
  PeerActions real = DefaultPeerActions();
  if (!a.addRoutes) a.addRoutes = real.addRoutes;
  if (!a.addGatewayRoutes) a.addGatewayRoutes = real.addGatewayRoutes;
  if (!a.addUfwRoutes) a.addUfwRoutes = real.addUfwRoutes;
  if (!a.removeGatewayRoutes) a.removeGatewayRoutes = real.removeGatewayRoutes;
  if (!a.upScript) a.upScript = real.upScript;
  if (!a.downScript) a.downScript = real.downScript;
  if (!a.configurePeer) a.configurePeer = real.configurePeer;
  if (!a.removePeer) a.removePeer = real.removePeer;
  return a;
}

}  // namespace veltrane::tunnels
