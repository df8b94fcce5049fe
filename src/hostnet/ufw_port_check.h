#pragma once
// Whether the host firewall lets peers reach the gateway's WireGuard port. The daemon never
// opens that port itself (that is the operator's choice); it only says so once at start.
#include <string>

namespace veltrane::hostnet {

// Reads "ufw status verbose" output: true when the incoming default is "allow", or when an
// ALLOW or LIMIT rule for incoming traffic covers the UDP port (a rule for the port on any
// protocol, a range or list holding it, or a rule with no port at all, such as one for a
// source network). Deny rules are not weighed against allow rules.
bool UfwAllowsUdpPort(const std::string& verboseStatus, int port);

// On an active firewall that does not allow the port, logs "ufw is active and does not allow
// udp port N: peers cannot reach this gateway". Says nothing when ufw is inactive, missing or
// unreadable: adding the first rule reports those.
void WarnWhenUfwBlocksPort(int port);

}  // namespace veltrane::hostnet
