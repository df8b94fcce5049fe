#pragma once
// The host side of a peer's life: routes, firewall rules, scripts and the WireGuard peer. Each
// action takes a consistent copy of the peer's fields. The composition root passes
// HostPeerActions() to the module's object; tests pass recorders.
#include <functional>
#include <string>

#include "core/client.h"
#include "tunnels/peer.h"
#include "util/error.h"

namespace veltrane::hostnet {
class HostState;
class UfwJournal;
}

namespace veltrane::tunnels {

struct PeerActions {
  std::function<void(const PeerData&)> addRoutes;         // client: routes to AllowedIPs
  std::function<void(const PeerData&)> addGatewayRoutes;  // gateway: routes, firewall rules
  std::function<void(const PeerData&)> addUfwRoutes;      // firewall rules for AllowedIPs
  std::function<void(const std::string& virtualIP)> removeGatewayRoutes;
  std::function<void(const PeerData&)> upScript;
  std::function<void(const PeerData&)> downScript;
  std::function<Error(const PeerData&)> configurePeer;  // WgConfigurePeer
  std::function<Error(const PeerData&)> removePeer;     // WgRemovePeer
  // First thing when a peer ends: its routes and rules are no longer the node's to keep (may
  // be empty).
  std::function<void(const PeerData&)> releaseHostState;
};

class WireGuard;

// The real operations: hostnet's routes, ufw rules and scripts on the daemon's device (the
// scripts see the virtual IP and source network of the node's record), and
// WgConfigurePeer/WgRemovePeer of `wg` (both must outlive the actions). Firewall rules are
// recorded in the journal when one is given, routes and the peers whose rules are kept in the
// host state when one is given.
PeerActions HostPeerActions(WireGuard& wg, const core::ClientData& clientData,
                            hostnet::UfwJournal* ufwJournal = nullptr,
                            hostnet::HostState* hostState = nullptr);

}  // namespace veltrane::tunnels
