#pragma once
// The host's IP configuration as the daemon writes it: the node's virtual IP on the WireGuard
// link, one route per allowed destination of a peer, and the local addresses the node reports.
// Nothing here is undone; addresses and routes go away with the WireGuard link.
//
// Every operation runs in its caller's task and reports failures only in the log.
#include <string>
#include <vector>

#include "hostnet/host_state.h"
#include "hostnet/remote_peer.h"
#include "util/error.h"

namespace veltrane::hostnet {

struct LinkAddresses {
  std::vector<std::string> ipv4;  // CIDR texts, in the kernel's order
  std::vector<std::string> ipv6;
  Error err;
};

// The addresses of one link; each is logged at info level.
LinkAddresses getLinkIPAddr(const std::string& link);
// list with the link's IPv4 and then IPv6 prefixes appended; unchanged when they cannot be read.
std::vector<std::string> appendLinkIPAddr(const std::string& link, std::vector<std::string> list);
// The addresses of every Ethernet-type link (up or down), in the kernel's link order; loopback,
// TUN and other links are skipped. Empty when the links cannot be listed.
std::vector<std::string> myLocalAddresses();

// Adds address to the link and sets the link up. prefixLen 0 takes the prefix length from
// "address/bits" (24 when there is none or it is not a number); another value is used as given
// with the text taken whole as the address. A prefix length outside 0 to 32 is refused.
Error setifAddr(const std::string& ifname, const std::string& address, long long prefixLen);

// The node's virtual IP on the WireGuard device after each accepted login; failures are only
// logged. device is the WireGuard device's name, empty when there is none. Once in place, the
// address, the link and its MTU are recorded in state when one is given.
void ConfigureInterface(const std::string& device, const std::string& virtualIP, HostState* state = nullptr);

// One route per record of the peer's AllowedIPs (client) or PeerAllowedIPs (gateway peer of a
// gateway), through device with the peer's virtual IP as next hop. Each route in place is
// recorded in state (owned by the peer's virtual IP) when one is given.
void addRoutes(const RemotePeer& peer, const std::string& device, HostState* state = nullptr);
void gatewayAddRoutes(const RemotePeer& peer, const std::string& device, HostState* state = nullptr);

// A route to subnet ("/32" when it has no prefix length; host bits cleared) on ifname, via the
// gateway text before its first "/" when that is an IP address, else straight onto the link.
// With a state, the route in place is recorded there, owned by that gateway text.
void addRoute(const std::string& ifname, const std::string& subnet, const std::string& gateway,
              HostState* state = nullptr);

}  // namespace veltrane::hostnet
