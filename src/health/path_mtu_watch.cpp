#include "health/path_mtu_watch.h"

#include "health/warning_codes.h"
#include "util/format.h"

namespace veltrane::health {

bool IsIPv6Endpoint(std::string_view endpoint) { return !endpoint.empty() && endpoint.front() == '['; }

PathMtuWatch::PathMtuWatch(WarningSink& warnings, std::function<int()> tunnelMtu, std::chrono::milliseconds delay)
    : warnings_(warnings), tunnelMtu_(std::move(tunnelMtu)), delay_(delay) {}

void PathMtuWatch::Pass(const std::vector<PeerTraffic>& peers, Clock::time_point) {
  const int tunnelMtu = tunnelMtu_ ? tunnelMtu_() : 0;
  std::map<std::string, bool> next;
  for (const PeerTraffic& p : peers) {
    if (p.name.empty() || next.count(p.name)) continue;
    const bool wasRaised = raised_.count(p.name) && raised_.at(p.name);
    const int needed = PathMtuNeeded(tunnelMtu, IsIPv6Endpoint(p.endpoint));
    // Not learnt (0) says nothing about the path; an unknown tunnel MTU neither.
    const bool low = tunnelMtu > 0 && p.pathMtu > 0 && p.pathMtu < needed;
    if (low) {
      WarningSpec w;
      w.code = std::string(kPathMtuLow);
      w.subject = p.name;
      w.severity = Severity::kWarning;
      w.text = Format("peer %s: the path MTU toward %s is %d bytes, below the %d bytes a %d-byte tunnel packet "
                      "needs; larger packets are fragmented on the way or answered with \"too big\"",
                      p.name, p.endpoint, p.pathMtu, needed, tunnelMtu);
      w.delay = delay_;
      warnings_.Raise(w);
    } else if (wasRaised) {
      warnings_.Clear(kPathMtuLow, p.name);
    }
    next.emplace(p.name, low);
  }
  for (const auto& [name, raised] : raised_) {
    if (raised && !next.count(name)) warnings_.Clear(kPathMtuLow, name);
  }
  raised_ = std::move(next);
}

}  // namespace veltrane::health
