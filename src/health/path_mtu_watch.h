#pragma once
// Peers whose path is too small for the tunnel: the path MTU the device learnt toward the
// peer's endpoint (from the kernel, confirmed by its probes) is below what one full tunnel
// packet needs once wrapped (the tunnel MTU plus the outer IP, UDP and WireGuard headers).
// Traffic still flows, fragmented outside or answered with "packet too big" inside, but slower
// and through fewer paths; the operator may want to lower the tunnel's MTU.
//
// The warning stands from the first monitor pass that sees the small path until a pass sees it
// large enough again (or no longer learnt, or the peer gone).
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "health/peer_traffic.h"
#include "health/warnings.h"

namespace veltrane::health {

inline constexpr std::chrono::seconds kPathMtuLowDelay{10};

// Bytes around an inner packet: outer IPv4 (20) or IPv6 (40), UDP (8), WireGuard's data
// header and tag (32).
inline constexpr int kOuterOverheadIPv4 = 60, kOuterOverheadIPv6 = 80;

// The smallest path MTU that carries a tunnel packet of tunnelMtu bytes whole.
constexpr int PathMtuNeeded(int tunnelMtu, bool ipv6) {
  return tunnelMtu + (ipv6 ? kOuterOverheadIPv6 : kOuterOverheadIPv4);
}

// Whether an endpoint as WireGuard lists it ("[v6]:port") is an IPv6 one.
bool IsIPv6Endpoint(std::string_view endpoint);

class PathMtuWatch final : public PeerPassWatch {
 public:
  // tunnelMtu: the tunnel device's MTU now (read once a pass); delay: before the warning shows.
  PathMtuWatch(WarningSink& warnings, std::function<int()> tunnelMtu, std::chrono::milliseconds delay);

  void Pass(const std::vector<PeerTraffic>& peers, Clock::time_point now) override;

 private:
  WarningSink& warnings_;
  const std::function<int()> tunnelMtu_;
  const std::chrono::milliseconds delay_;
  std::map<std::string, bool> raised_;  // by peer name: its warning stands
};

}  // namespace veltrane::health
