#include "core/tunables.h"

#include <atomic>

namespace veltrane::core {

namespace {
std::atomic<std::int64_t> g_monitor_interval_s{kDefaultMonitorInterval.count()};
std::atomic<int> g_udp_ping_size{kDefaultUdpPingSize};
}  // namespace

std::chrono::seconds MonitorInterval() { return std::chrono::seconds(g_monitor_interval_s.load()); }
void SetMonitorInterval(std::chrono::seconds d) { g_monitor_interval_s.store(d.count()); }
int UdpPingSize() { return g_udp_ping_size.load(); }
void SetUdpPingSize(int bytes) { g_udp_ping_size.store(bytes); }

}  // namespace veltrane::core
