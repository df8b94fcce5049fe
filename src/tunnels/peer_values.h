#pragma once
// The values of a peer description that reach the host: routes (virtual IP, allowed IPs),
// firewall rules (virtual IP, allowed IPs), the WireGuard endpoint (address, port) and the
// operator scripts' environment (all of them). They come from the controller and are read
// strictly here, before any use, so that a hostile or broken controller cannot widen a rule
// ("any" as a source), steer a route over the controller connection, or put words into a
// script's variables.
#include <string>
#include <vector>

#include "rpc/peer_messages.h"
#include "util/error.h"
#include "util/ip_address.h"

namespace veltrane::tunnels {

// What routes from a peer's allowed IPs must never capture, and how wide they may be.
struct RouteLimits {
  struct Protected {
    IpAddr addr;
    std::string what;  // "the controller's address", "the endpoint of peer web"
  };
  std::vector<Protected> addresses;
  bool allowWideRoutes = false;  // prefixes shorter than /8 (configuration "allow_wide_routes")
};

// The shortest prefix a route from allowed IPs may have unless wide routes are allowed.
inline constexpr int kShortestRoutePrefix = 8;

// True for exactly one IPv4 address in dotted decimal ("100.64.0.9"; no prefix, no blanks).
bool IsSingleIPv4(const std::string& text);
// A peer name that may enter the table, logs and scripts: 1 to 255 bytes, no control character.
bool IsUsablePeerName(const std::string& name);
// True for an IP address or a host name of letters, digits, "-" and "." (at most 253 bytes).
bool IsHostOrAddress(const std::string& text);

// The address and prefix length of every entry of allowed-IP texts, in order, for WireGuard
// (protocols and ports are for firewall rules). An entry that is no address with a prefix length
// that fits it (a host name) is left out with an error line naming `what`.
std::vector<IpPrefix> WireGuardPrefixes(const std::vector<std::string>& texts, const char* what);

// The reason the description is refused, or none. `update` checks only what an update
// ("update_peer") changes: the allowed IPs.
Error CheckPeerValues(const rpc::PeerInfoResp& r, const RouteLimits& limits, bool update = false);

}  // namespace veltrane::tunnels
