#pragma once
// What the probes and the probe responder need to know, fixed when the daemon starts.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::health {

inline constexpr std::uint16_t kDefaultUdpPingPort = 3001;
inline constexpr std::chrono::milliseconds kIcmpPingLimit{1000};
inline constexpr std::chrono::milliseconds kUdpPingRecvTimeout{2000};
// The largest datagram either side reads; longer ones are cut to this.
inline constexpr std::size_t kMaxUdpPingBytes = 4096;

struct ProbeSettings {
  // Probes leave through this interface and the responder listens on it only, so an answer
  // proves that the tunnel carries traffic. "" leaves the choice to the routing table.
  std::string device;
  std::uint16_t udpPort = kDefaultUdpPingPort;
  bool useUdpPing = false;  // the UDP method instead of ICMP echo; no setting turns it on
  std::chrono::milliseconds icmpLimit = kIcmpPingLimit;
  std::chrono::milliseconds udpLimit = kUdpPingRecvTimeout;
  bool gateway = false;  // role "S": a UDP probe that cannot be sent marks the peer disconnected
};

// The probe port from the configuration's ping_udp_port: 0 means 3001; a value that is not a
// port is refused with an error line and 3001 is used instead.
std::uint16_t UdpPingPortFromConfig(std::int64_t configured);

// ping_interval: above 0 it replaces the monitor interval, otherwise nothing changes.
void PingSetInterval(std::int64_t seconds);
// ping_size: from 1 to 4096 it replaces the UDP probe size, otherwise nothing changes.
void PingSetSize(std::int64_t bytes);

}  // namespace veltrane::health
