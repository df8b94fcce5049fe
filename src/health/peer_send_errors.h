#pragma once
// Peers whose endpoint gives send errors: the system refuses the datagrams the device sends
// toward it (no route, an "unreachable" or "prohibit" route, a local firewall that drops them).
// WireGuard only logs such failures; nothing reaches the peer and its status lags for minutes.
//
// The device counts the failed datagrams per peer (its listing's send_failures); the warning
// stands while that count rises from one monitor pass to the next. It clears on a pass that saw
// no new failure once data was sent to the peer again (its sent bytes grew) or once no send
// has failed for a handshake cycle (the persistent keepalive plus the 15 s WireGuard waits for
// an answer: a peer whose sends still fail fails at least that often).
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "health/peer_traffic.h"
#include "health/warnings.h"

namespace veltrane::health {

// Before a peer's send errors show: long enough that one refused send between two passes of
// the monitor (20 s apart by default) raises nothing on its own.
inline constexpr std::chrono::seconds kSendErrorsDelay{30};

class PeerSendErrorWatch final : public PeerPassWatch {
 public:
  // keepalive: the peers' persistent keepalive; delay: before the warning shows.
  PeerSendErrorWatch(WarningSink& warnings, std::chrono::seconds keepalive, std::chrono::milliseconds delay);

  void Pass(const std::vector<PeerTraffic>& peers, Clock::time_point now) override;

 private:
  struct Seen {
    std::int64_t failures = 0, rx = 0, tx = 0;
    Clock::time_point lastFailureAt;  // the pass that last saw the count rise
    std::int64_t failedSinceRaised = 0;
    bool raised = false;
  };

  WarningSink& warnings_;
  const std::chrono::seconds quietAfter_;
  const std::chrono::milliseconds delay_;
  std::map<std::string, Seen> seen_;  // by peer name
};

}  // namespace veltrane::health
