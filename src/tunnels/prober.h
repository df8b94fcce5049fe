#pragma once
// Reachability probes as the peer table uses them (the controller's temporary peer is probed
// once after each login). The health module provides the real prober.
#include <memory>

#include "tunnels/peer.h"

namespace veltrane::tunnels {

class PeerProber {
 public:
  virtual ~PeerProber() = default;
  // Starts one probe of the peer and may return before it settles: the outcome lands in the
  // peer's counters and log lines. Never blocks for longer than the probe's own time limit.
  virtual void SendPing(const std::shared_ptr<Peer>& peer) = 0;
};

}  // namespace veltrane::tunnels
