/*
 * Plain arithmetic on a peer's probe counters, with no locking of its own, plus a periodic log
 * line built from them.
 */
#include "health/ping_stats.h"

#include "logging/logger.h"

namespace veltrane::health {

void UpdateRTT(tunnels::PeerData& d, std::chrono::nanoseconds rtt) {
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  if (d.MinRTT == 0 || d.MinRTT > ms) d.MinRTT = ms;
  if (d.MaxRTT < ms) d.MaxRTT = ms;
  d.RTT = ms;
  d.TotalRTT += ms;
  d.PingSuccessCount++;
}

void PingFailed(tunnels::PeerData& d) { d.PingFailedCount++; }

void PingLog(const tunnels::PeerData& d, bool udp) {
  const std::int64_t counted = d.PingSuccessCount + d.PingFailedCount;
  // Zero is tested on its own because 0 % 100 is 0 and would log before the first probe.
  if (counted == 0 || counted % 100 != 0) return;
  // Only answered probes enter the average, in whole milliseconds: 1250 ms over 98 answers gives
  // 12.
  const std::int64_t avg = d.PingSuccessCount > 0 ? d.TotalRTT / d.PingSuccessCount : 0;
  logging::Infof("%sPing to %s %s - Success:%d Failed:%d RTT(min/avg/max):%d/%d/%d msecs\n",
                 udp ? "Udp" : "", d.Name, d.VirtualIP, d.PingSuccessCount, d.PingFailedCount,
                 d.MinRTT, avg, d.MaxRTT);
}

}  // namespace veltrane::health
