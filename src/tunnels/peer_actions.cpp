/*
 * Binds a set of callbacks to one WireGuard object, the node's record and the optional journal and
 * host state. The callbacks that add routes or rules copy the peer's fields into hostnet's own
 * peer type and pass them on with the device name. They hold references and raw pointers, so all
 * of these objects must outlive them.
 */
#include "tunnels/peer_actions.h"

#include "hostnet/host_state.h"
#include "hostnet/interface_config.h"
#include "hostnet/scripts.h"
#include "hostnet/ufw.h"
#include "tunnels/wg_config.h"

namespace veltrane::tunnels {
namespace {

// An absent device gives an empty name, which goes on to hostnet as it is.
std::string DeviceName(const WireGuard& wg) {
  auto dev = wg.getDevice();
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

PeerActions HostPeerActions(WireGuard& wg, const core::ClientData& clientData, hostnet::UfwJournal* ufwJournal,
                            hostnet::HostState* hostState) {
  PeerActions a;
  // The device name is looked up on each call, not when the callbacks are made.
  a.addRoutes = [&wg, hostState](const PeerData& d) { hostnet::addRoutes(HostView(d), DeviceName(wg), hostState); };
  a.addGatewayRoutes = [&wg, ufwJournal, hostState](const PeerData& d) {
    hostnet::addGatewayRoutes(HostView(d), DeviceName(wg), ufwJournal, hostState);
  };
  a.addUfwRoutes = [&wg, ufwJournal, hostState](const PeerData& d) {
    hostnet::addUfwRoutes(HostView(d), DeviceName(wg), ufwJournal, hostState);
  };
  a.removeGatewayRoutes = [ufwJournal](const std::string& vip) { hostnet::removeGatewayRoutes(vip, ufwJournal); };
  a.upScript = [&clientData](const PeerData& d) {
    hostnet::upScript(HostView(d), hostnet::NodeScriptContext(clientData));
  };
  a.downScript = [&clientData](const PeerData& d) {
    hostnet::downScript(HostView(d), hostnet::NodeScriptContext(clientData));
  };
  a.configurePeer = [&wg](const PeerData& d) { return wg.WgConfigurePeer(d); };
  a.removePeer = [&wg](const PeerData& d) { return wg.WgRemovePeer(d); };
  // Stays empty without a host state, so EndPeer tests it before calling.
  if (hostState) a.releaseHostState = [hostState](const PeerData& d) { hostState->ForgetPeer(d.VirtualIP); };
  return a;
}

}  // namespace veltrane::tunnels
