#pragma once
// TCP MSS clamping for packets crossing the tunnel: a SYN or SYN-ACK whose MSS option asks for
// more than the tunnel carries gets the lower value, with the TCP checksum fixed incrementally
// (RFC 1624), so neither end of a connection sends segments the path would have to drop.
//
// Only plain headers are touched: IPv4 (not a fragment) or IPv6 with TCP as the first next
// header. Anything truncated, inconsistent or malformed (lengths past the packet, a data offset
// below 20, an option running past the header) is left exactly as it is.
#include <cstddef>
#include <cstdint>

namespace veltrane::wg {

// The MSS that fits an IP packet of mtu bytes: mtu - 40 for IPv4, mtu - 60 for IPv6.
inline uint16_t MssForMtu(int mtu, bool v6) {
  const int mss = mtu - (v6 ? 60 : 40);
  return static_cast<uint16_t>(mss < 0 ? 0 : mss > 65535 ? 65535 : mss);
}

// Whether the packet may be a TCP segment with SYN set: the cheap test every packet passes
// through; false for nearly all traffic after a couple of byte loads.
inline bool MaybeTcpSyn(const uint8_t* pkt, size_t len) {
  if (len < 40) return false;
  const unsigned version = pkt[0] >> 4;
  if (version == 4) {
    const size_t tcp = size_t{pkt[0] & 15u} * 4;
    return pkt[9] == 6 && len >= tcp + 20 && (pkt[tcp + 13] & 0x02) != 0;
  }
  return version == 6 && len >= 60 && pkt[6] == 6 && (pkt[40 + 13] & 0x02) != 0;
}

// Lowers the MSS option of a TCP SYN / SYN-ACK to at most mss_v4 (IPv4) or mss_v6 (IPv6).
// Returns true when the packet was changed.
bool ClampTcpMss(uint8_t* pkt, size_t len, uint16_t mss_v4, uint16_t mss_v6);

}  // namespace veltrane::wg
