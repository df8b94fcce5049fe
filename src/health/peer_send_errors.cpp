/*
 * Each pass compares a peer's failure and byte counters with those kept from the pass before, then
 * raises, keeps or clears one warning per peer. The state is rebuilt into a new map that replaces
 * seen_ at the end, so peers no longer listed drop out once their warnings are cleared.
 */
#include "health/peer_send_errors.h"

#include "health/warning_codes.h"
#include "util/format.h"

namespace veltrane::health {

PeerSendErrorWatch::PeerSendErrorWatch(WarningSink& warnings, std::chrono::seconds keepalive,
                                       std::chrono::milliseconds delay)
    : warnings_(warnings), quietAfter_(keepalive + kAnswerWait), delay_(delay) {}

void PeerSendErrorWatch::Pass(const std::vector<PeerTraffic>& peers, Clock::time_point now) {
  std::map<std::string, Seen> next;
  for (const PeerTraffic& p : peers) {
    // The name keys both the state and the warning, so nameless rows and repeats of a name are
    // skipped.
    if (p.name.empty() || next.count(p.name)) continue;
    auto it = seen_.find(p.name);
    if (it == seen_.end()) {
      // First sight (or the peer was replaced): what failed before is no news.
      next.emplace(p.name, Seen{p.sendFailures, p.rxBytes, p.txBytes, now, 0, false});
      continue;
    }
    Seen s = it->second;
    // A counter that went back means a new count has begun; the difference would be meaningless,
    // so no failure is taken from this pass.
    const bool replaced = p.sendFailures < s.failures || p.txBytes < s.tx || p.rxBytes < s.rx;
    const std::int64_t failed = replaced ? 0 : p.sendFailures - s.failures;
    // Only what we sent tells that sending works again: a peer whose datagrams still reach
    // us says nothing of the way back.
    const bool wentThrough = !replaced && p.txBytes > s.tx;
    s.failures = p.sendFailures;
    s.rx = p.rxBytes;
    s.tx = p.txBytes;
    if (failed > 0) {
      s.lastFailureAt = now;
      if (!s.raised) {
        s.raised = true;
        s.failedSinceRaised = 0;
      }
      // Raise is repeated on each pass with new failures, with a running total: counts of 10, 13
      // and 15 report 3, then 5.
      s.failedSinceRaised += failed;
      WarningSpec w;
      w.code = std::string(kPeerSendErrors);
      w.subject = p.name;
      w.severity = Severity::kWarning;
      w.text = Format("peer %s: %d datagrams to its endpoint %s could not be sent; the log names the error", p.name,
                      s.failedSinceRaised, p.endpoint);
      w.cutsConnectivity = true;
      w.delay = delay_;
      warnings_.Raise(w);
    } else if (s.raised && (replaced || wentThrough || now - s.lastFailureAt >= quietAfter_)) {
      // With a keepalive of 25 s, the quiet time that leads here is 25 + 15 = 40 s.
      warnings_.Clear(kPeerSendErrors, p.name);
      s.raised = false;
    }
    next.emplace(p.name, s);
  }
  for (const auto& [name, s] : seen_) {
    if (s.raised && !next.count(name)) warnings_.Clear(kPeerSendErrors, name);
  }
  seen_ = std::move(next);
}

}  // namespace veltrane::health
