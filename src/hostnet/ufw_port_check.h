#pragma once
// Whether the host firewall lets peers reach the gateway's WireGuard port. The daemon never
// opens that port itself (that is the operator's choice); it says so at start and the host's
// health checks raise a warning while it lasts.
#include <string>

#include "hostnet/process.h"

namespace veltrane::hostnet {

// Reads "ufw status verbose" output: true when the incoming default is "allow", or when an
// ALLOW or LIMIT rule for incoming traffic covers the UDP port (a rule for the port on any
// protocol, a range or list holding it, or a rule with no port at all, such as one for a
// source network). Deny rules are not weighed against allow rules.
bool UfwAllowsUdpPort(const std::string& verboseStatus, int port);

enum class UfwPortState { kAllowed, kBlocked, kUnknown };

// Asks ufw now: kBlocked when it is active and does not allow the UDP port, kAllowed when it
// is inactive or allows it, kUnknown when ufw is missing or its status unreadable.
UfwPortState UfwPortStateNow(int port);
// The same from a run of "ufw status verbose" made elsewhere.
UfwPortState UfwPortStateOf(const RunResult& statusVerbose, int port);

// On an active firewall that does not allow the port, logs "ufw is active and does not allow
// udp port N: peers cannot reach this gateway". Says nothing when ufw is inactive, missing or
// unreadable: adding the first rule reports those.
void WarnWhenUfwBlocksPort(int port);

}  // namespace veltrane::hostnet
