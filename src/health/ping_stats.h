#pragma once
// A peer's probe figures: response times, answered and unanswered probes, and the summary line
// written every hundredth probe. Callers hold the peer's lock (Peer::Update) around the first
// two and log the summary from the copy they took.
#include <chrono>

#include "tunnels/peer.h"

namespace veltrane::health {

// One answered probe: RTT, MinRTT, MaxRTT, TotalRTT and PingSuccessCount, in whole
// milliseconds (fraction dropped). A MinRTT of 0 means "none yet", so a sub-millisecond answer
// leaves it open to the next probe.
void UpdateRTT(tunnels::PeerData& d, std::chrono::nanoseconds rtt);
// One unanswered probe.
void PingFailed(tunnels::PeerData& d);
// The summary line when the number of counted probes is a multiple of 100; nothing otherwise.
void PingLog(const tunnels::PeerData& d, bool udp);

}  // namespace veltrane::health
