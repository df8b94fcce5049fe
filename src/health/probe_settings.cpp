/*
 * Checks the configured probe values before they take effect: a bad port falls back to the
 * default, while a bad interval or size is ignored.
 */
#include "health/probe_settings.h"

#include "core/tunables.h"
#include "logging/logger.h"

namespace veltrane::health {

std::uint16_t UdpPingPortFromConfig(std::int64_t configured) {
  if (configured == 0) return kDefaultUdpPingPort;
  if (configured < 1 || configured > 65535) {
    logging::Errorf("ping_udp_port %d is not a port (1-65535); probes use port %d\n", configured,
                    kDefaultUdpPingPort);
    return kDefaultUdpPingPort;
  }
  // The range test above must come first, since the cast would turn 65537 into port 1.
  return static_cast<std::uint16_t>(configured);
}

void PingSetInterval(std::int64_t seconds) {
  if (seconds > 0) core::SetMonitorInterval(std::chrono::seconds(seconds));
}

void PingSetSize(std::int64_t bytes) {
  // The limit is cast to a signed type so that a negative size compares as negative.
  if (bytes >= 1 && bytes <= static_cast<std::int64_t>(kMaxUdpPingBytes))
    core::SetUdpPingSize(static_cast<int>(bytes));
}

}  // namespace veltrane::health
