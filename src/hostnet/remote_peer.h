#pragma once
// A remote tunnel end as the host configuration sees it: the fields that routes, firewall
// rules and scripts are made from. The caller fills it from its own peer record.
#include <string>
#include <vector>

namespace veltrane::hostnet {

struct RemotePeer {
  std::string Name;
  std::string Role;       // "S" gateway, "U" client
  std::string VirtualIP;  // next hop of the routes, source of the firewall rules
  std::string Endpoint;   // "address:port"
  std::vector<std::string> AllowedIPs;      // what this node may reach through the peer
  std::vector<std::string> PeerAllowedIPs;  // what lies behind the peer itself
};

}  // namespace veltrane::hostnet
