/*
 * A peer is stale when it counts as connected and bytes went out to it, yet its received counter
 * has stood still for too long. Each pass carries the time and the sent count of the last receipt
 * forward in a new map, which then replaces seen_.
 */
#include "health/peer_traffic.h"

#include "health/warning_codes.h"
#include "util/format.h"

namespace veltrane::health {

PeerTrafficWatch::PeerTrafficWatch(WarningSink& warnings, std::chrono::seconds keepalive,
                                   std::chrono::milliseconds delay)
    : warnings_(warnings), staleAfter_(keepalive + kAnswerWait), delay_(delay) {}

void PeerTrafficWatch::Pass(const std::vector<PeerTraffic>& peers, Clock::time_point now) {
  std::map<std::string, Seen> next;
  for (const PeerTraffic& p : peers) {
    if (p.name.empty() || next.count(p.name)) continue;
    auto it = seen_.find(p.name);
    // A first sighting starts the silence at now, so a new peer cannot be stale on its first pass.
    Seen s = it != seen_.end() ? it->second : Seen{p.rxBytes, p.txBytes, now, p.txBytes, false};
    // Anything received, or counters that went back (the peer was replaced), starts afresh.
    if (p.rxBytes != s.rx || p.txBytes < s.tx) {
      s.rxChangedAt = now;
      s.txAtRxChange = p.txBytes;
    }
    s.rx = p.rxBytes;
    s.tx = p.txBytes;
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - s.rxChangedAt);
    // With a keepalive of 25 s the limit is 40 s. Silence is in whole seconds, so 40.9 s is not
    // yet stale and 41 s is. If 1000 bytes had been sent at the last receipt and 1480 now, the
    // text reports 480.
    const bool stale = p.connected && s.tx > s.txAtRxChange && silent > staleAfter_;
    if (stale) {
      WarningSpec w;
      w.code = std::string(kPeerStale);
      w.subject = p.name;
      w.severity = Severity::kWarning;
      w.text = Format("peer %s: %d bytes sent and nothing received for %d s; WireGuard still counts it connected",
                      p.name, s.tx - s.txAtRxChange, silent.count());
      w.cutsConnectivity = true;
      w.delay = delay_;
      warnings_.Raise(w);
      s.raised = true;
    } else if (s.raised) {
      // This is also reached when the peer stops being connected, even if it is still silent.
      warnings_.Clear(kPeerStale, p.name);
      s.raised = false;
    }
    next.emplace(p.name, s);
  }
  for (const auto& [name, s] : seen_) {
    if (s.raised && !next.count(name)) warnings_.Clear(kPeerStale, name);
  }
  seen_ = std::move(next);
}

}  // namespace veltrane::health
