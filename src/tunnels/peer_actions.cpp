#include "tunnels/peer_actions.h"

#include "hostnet/host_state.h"
#include "hostnet/interface_config.h"
#include "hostnet/scripts.h"
#include "hostnet/ufw.h"
#include "tunnels/wg_config.h"

namespace veltrane::tunnels {
namespace {

std::string DeviceName() {
  auto dev = getDevice();
  return dev ? dev->name : std::string();
}

hostnet::RemotePeer HostView(const PeerData& d) {
  hostnet::RemotePeer r;
  r.Name = d.Name;
  r.Role = d.Role;
  r.VirtualIP = d.VirtualIP;
  r.Endpoint = d.Endpoint;
  r.AllowedIPs = d.AllowedIPs;
  r.PeerAllowedIPs = d.PeerAllowedIPs;
  return r;
}

}  // namespace

PeerActions HostPeerActions(hostnet::UfwJournal* ufwJournal, hostnet::HostState* hostState) {
  PeerActions a;
  a.addRoutes = [hostState](const PeerData& d) { hostnet::addRoutes(HostView(d), DeviceName(), hostState); };
  a.addGatewayRoutes = [ufwJournal, hostState](const PeerData& d) {
    hostnet::addGatewayRoutes(HostView(d), DeviceName(), ufwJournal, hostState);
  };
  a.addUfwRoutes = [ufwJournal, hostState](const PeerData& d) {
    hostnet::addUfwRoutes(HostView(d), DeviceName(), ufwJournal, hostState);
  };
  a.removeGatewayRoutes = [ufwJournal](const std::string& vip) { hostnet::removeGatewayRoutes(vip, ufwJournal); };
  a.upScript = [](const PeerData& d) { hostnet::upScript(HostView(d), hostnet::NodeScriptContext()); };
  a.downScript = [](const PeerData& d) { hostnet::downScript(HostView(d), hostnet::NodeScriptContext()); };
  a.configurePeer = [](const PeerData& d) { return WgConfigurePeer(d); };
  a.removePeer = [](const PeerData& d) { return WgRemovePeer(d); };
  if (hostState) a.releaseHostState = [hostState](const PeerData& d) { hostState->ForgetPeer(d.VirtualIP); };
  return a;
}

}  // namespace veltrane::tunnels
