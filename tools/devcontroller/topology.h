#pragma once
// The network the controller stand-in plays: nodes that may log in, the services gateways serve
// and the application policies that give clients a service.
//
//   {
//     "nodes": [
//       {"name": "gw1", "domain": "demo", "password": "...", "role": "S",
//        "vip": "100.64.0.1", "endpoint": "10.99.0.2", "eid": "enclave-gw1"},
//       {"name": "laptop", "domain": "demo", "password": "...", "role": "U", "vip": "100.64.0.2"}
//     ],
//     "services": [{"name": "web", "gateway": "gw1"}],
//     "policies": [{"name": "web-http", "service": "web", "allowed_ips": "10.10.0.0/24",
//                   "nodes": ["laptop"]}],
//     "terminate_peer_timeout": 300
//   }
//
// "endpoint" (optional) is the address other nodes reach the node's WireGuard port at; without
// it the node's reported public address is used, then its first reported local address.
// "eid" (optional, gateways) is the enclave id peers see; it defaults to "eid-<name>".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace veltrane::devcontroller {

struct TopologyNode {
  std::string name, domain, password, role, vip, endpoint, eid;
};

struct TopologyService {
  std::string name, gateway;
};

struct TopologyPolicy {
  std::string name, service, allowedIps;
  std::vector<std::string> nodes;  // the nodes that hold this policy
};

struct Topology {
  std::vector<TopologyNode> nodes;
  std::vector<TopologyService> services;
  std::vector<TopologyPolicy> policies;
  std::int64_t terminatePeerTimeout = 300;

  const TopologyNode* node(const std::string& name) const;
  const TopologyService* service(const std::string& name) const;
  // The policies that node `name` holds, in file order.
  std::vector<const TopologyPolicy*> policiesOf(const std::string& name) const;
};

// Parses and checks a topology: unique node names, roles "U" or "S", every service served by a
// known gateway, every policy naming a known service and known nodes.
Error ParseTopology(const std::string& text, Topology& out);
Error LoadTopologyFile(const std::string& path, Topology& out);

}  // namespace veltrane::devcontroller
