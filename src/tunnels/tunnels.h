#pragma once
// From the node's policies to configured tunnels, and the peer reports to the controller.
// Entry points of the controller message handling:
//
//   InitiateTunnels()            after each login (once the controller peer is gone): one peer
//                                information request per service of the node's policies
//   sendPeerInfoReq(policy)      one request; also for the ServiceOnline / PeerOffline notices
//   processPeerInfo(msg)         a "PeerInfo" message: create or update the peer, routes,
//                                firewall rules, WireGuard peer, up script
//   NotifyPeerStatusChanged(...) a gateway's report of one peer status change
//
// Each takes the module's object (tunnels/module.h): requests go through its controller sender.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/client.h"
#include "tunnels/peer.h"
#include "util/error.h"

namespace veltrane::tunnels {

class Tunnels;

struct TunnelsInitiationError {
  int Code = 0;  // 1: no policy to request a peer for
  Error UnderlyingError;
  // "TunnelsInitiationError[code=%d ; underlyingError=%v]"
  std::string text() const;
};

// Merges the policies of the node's record by service and requests one peer per service.
std::optional<TunnelsInitiationError> InitiateTunnels(Tunnels& m);

// One "PeerInfoReq" for the policy, without a reply queue; waits while the send queue is full.
// Fails (logged) when no controller connection runs.
Error sendPeerInfoReq(Tunnels& m, const core::PolicyInfo& policyInfo);

// Handles one "PeerInfo" message. Returns an error for a message that does not decode, lacks
// a peer name, updates an unknown peer or carries a negative status; failures of routes,
// firewall, WireGuard and scripts are only logged.
Error processPeerInfo(Tunnels& m, std::string_view msg);

// A peer whose fields are filled: endpoint, client routes or gateway routes and rules, "Peer
// Ready", WireGuard peer, up script.
void BringPeerUp(Tunnels& m, const std::shared_ptr<Peer>& peer);

// A "ControllerNotify" of type "PeerStatusChanged" for the peer's enclave, sent by the task
// that changed the status: without a controller connection the report is dropped with a debug
// line, never waited for.
void NotifyPeerStatusChanged(Tunnels& m, const std::string& enclaveId, const std::string& status);

}  // namespace veltrane::tunnels
