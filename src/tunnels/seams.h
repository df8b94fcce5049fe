#pragma once
// Where the peer table reaches outside itself: the controller connection, the probes, and the
// host actions of a peer's life (routes, firewall rules, scripts, WireGuard).
//
// The controller sender and the ping sender are filled by the modules that own the transport
// and the probes; until then requests fail with "no controller connection" and pings only write
// a debug line. The host actions default to the real operations; tests replace them.
#include <functional>
#include <memory>
#include <string>

#include "rpc/messages.h"
#include "tunnels/peer.h"
#include "util/error.h"

namespace veltrane::tunnels {

// Puts one request on the controller connection's send queue, without a reply queue. Waits
// while the queue is full; fails at once when no connection runs, and wakes with an error when
// the connection ends while it waits. The transport's SendRequest keeps that contract:
//   SetControllerSender([](auto r) { return controller::SendRequest({std::move(r), nullptr}); });
using ControllerSender = std::function<Error(std::shared_ptr<const rpc::RPCMessageIdentifiable>)>;
void SetControllerSender(ControllerSender sender);
// Sends through the installed sender (or fails with "no controller connection").
Error SendToController(std::shared_ptr<const rpc::RPCMessageIdentifiable> request);

// One reachability probe of the peer; blocks for up to a couple of seconds, so callers run it
// as a task of its own.
using PingSender = std::function<void(const std::shared_ptr<Peer>&)>;
void SetPingSender(PingSender sender);
void SendPing(const std::shared_ptr<Peer>& peer);

// The host side of a peer's life. Each takes a consistent copy of the peer's fields.
struct PeerActions {
  std::function<void(const PeerData&)> addRoutes;         // client: routes to AllowedIPs
  std::function<void(const PeerData&)> addGatewayRoutes;  // gateway: routes, firewall rules
  std::function<void(const PeerData&)> addUfwRoutes;      // firewall rules for AllowedIPs
  std::function<void(const std::string& virtualIP)> removeGatewayRoutes;
  std::function<void(const PeerData&)> upScript;
  std::function<void(const PeerData&)> downScript;
  std::function<Error(const PeerData&)> configurePeer;  // WgConfigurePeer
  std::function<Error(const PeerData&)> removePeer;     // WgRemovePeer
};

// The real operations: hostnet's routes, ufw rules and scripts, and WgConfigurePeer/WgRemovePeer.
PeerActions DefaultPeerActions();
// Replaces every action (tests); an empty function falls back to the real one.
void SetPeerActions(PeerActions actions);
PeerActions CurrentPeerActions();

}  // namespace veltrane::tunnels
