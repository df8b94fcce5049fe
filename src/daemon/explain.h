#pragma once
// `explain`: what the node would do with one packet, read from copies of the node's state.
//
// The walk follows the packet: the kernel's route, whether it enters the tunnel device, which
// WireGuard peer's allowed IPs take it (longest prefix, as the data plane picks), that peer's
// status, handshake, probes and path MTU, which application policy of the controller admits
// it (and its port), and on a gateway the forwarding rule that lets it through. The verdict
// names the first thing that stops the packet, or where it goes.
//
// Explain() is a pure function of its inputs, so each verdict is tested over fake states;
// DaemonWebNode gathers the inputs from the live node.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/client.h"
#include "hostnet/process.h"
#include "hostnet/route_lookup.h"
#include "util/ip_address.h"
#include "web/explain.h"

namespace veltrane::daemon {

// One peer of the peer table, with WireGuard's entry for its key.
struct ExplainPeer {
  std::string name;
  std::string role;    // the peer's own role: "S" gateway, "U" client
  std::string status;  // peer status text
  core::TimePoint statusSince{};  // when the status last changed; zero: unknown
  std::string virtualIP;
  bool inWireGuard = false;             // WireGuard has a peer with this key
  std::vector<IpPrefix> wireguardAllowed;  // the allowed IPs WireGuard holds for it
  core::TimePoint lastHandshake{};         // zero: none yet
  std::int64_t pingSuccess = 0, pingFailed = 0, totalRTT = 0;  // probes; RTT in ms
  // The path MTU learnt for this peer, once the peer record carries one.
  std::optional<std::int64_t> pathMtu;
};

struct ExplainInputs {
  std::string role;       // this node's: "U" client, "S" gateway
  std::string device;     // the WireGuard device name
  hostnet::RouteLookup route;
  std::vector<std::shared_ptr<const core::PolicyInfo>> policies;  // the controller's, in order
  std::vector<ExplainPeer> peers;
  std::vector<hostnet::Command> ufwRules;  // add-rule commands this node applied (gateway)
  core::TimePoint now{};
};

web::ExplainRecord Explain(const web::ExplainQuery& query, const ExplainInputs& in);

// The local time of day "10:42" when t is on now's day, else "2026-12-15 10:42".
std::string ClockText(core::TimePoint t, core::TimePoint now);

}  // namespace veltrane::daemon
