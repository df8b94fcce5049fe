#pragma once
// Stale peers: a peer that the status rules call connected (its last handshake is recent) but
// that has answered nothing for longer than a handshake cycle while we kept sending to it. The
// usual cause is a firewall or a NAT on the way that drops its UDP: WireGuard's status lags by
// minutes, the operator's users notice at once.
//
// A handshake cycle here is the persistent keepalive (a live peer sends at least that often)
// plus the 15 s WireGuard waits for an answer before it starts a new handshake. Only the byte
// counters the peer monitor already reads are used: no system call of its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "health/warnings.h"

namespace veltrane::health {

inline constexpr std::chrono::seconds kAnswerWait{15};

// A peer's counters at one monitor pass, as WireGuard's listing gives them.
struct PeerTraffic {
  std::string name;
  std::int64_t rxBytes = 0, txBytes = 0;
  bool connected = false;  // "Peer Connected" after this pass
  std::string endpoint;           // "addr:port", "[v6]:port", or "<nil>" when it has none
  std::int64_t sendFailures = 0;  // datagrams to it that could not be sent, since it was added
  std::int64_t pathMtu = 0;       // the learnt MTU of the path to its endpoint; 0: not learnt
};

// What looks at the peers' counters after each monitor pass. Pass is called by the monitor
// task only, with every peer of the table; a peer not listed has gone and loses its warnings.
class PeerPassWatch {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PeerPassWatch() = default;
  virtual void Pass(const std::vector<PeerTraffic>& peers, Clock::time_point now) = 0;
};

class PeerTrafficWatch final : public PeerPassWatch {
 public:
  // keepalive: the peers' persistent keepalive; delay: before a stale peer's warning shows.
  PeerTrafficWatch(WarningSink& warnings, std::chrono::seconds keepalive, std::chrono::milliseconds delay);

  void Pass(const std::vector<PeerTraffic>& peers, Clock::time_point now) override;

  std::chrono::seconds staleAfter() const { return staleAfter_; }

 private:
  struct Seen {
    std::int64_t rx = 0, tx = 0;
    Clock::time_point rxChangedAt;
    std::int64_t txAtRxChange = 0;
    bool raised = false;
  };

  WarningSink& warnings_;
  const std::chrono::seconds staleAfter_;
  const std::chrono::milliseconds delay_;
  std::map<std::string, Seen> seen_;  // by peer name
};

}  // namespace veltrane::health
