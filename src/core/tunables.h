#pragma once
// Process-wide values that the configuration may replace at start-up and other tasks read.
#include <chrono>
#include <cstdint>

namespace veltrane::core {

inline constexpr std::chrono::seconds kDefaultMonitorInterval{20};
inline constexpr int kDefaultUdpPingSize = 64;

// Pause of the peer status task between two rounds (ping_interval when above 0).
std::chrono::seconds MonitorInterval();
void SetMonitorInterval(std::chrono::seconds d);

// Size in bytes of a UDP probe (ping_size when from 1 to 4096).
int UdpPingSize();
void SetUdpPingSize(int bytes);

}  // namespace veltrane::core
