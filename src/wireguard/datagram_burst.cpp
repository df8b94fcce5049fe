#include "wireguard/datagram_burst.h"

#include "wireguard/ip_header.h"

namespace veltrane::wg {

bool IsDatagramBurst(std::span<const std::span<uint8_t>> packets, size_t offset) {
  if (packets.size() < kDatagramBurst) return false;
  size_t datagrams = 0;
  for (std::span<uint8_t> p : packets) {
    if (p.size() > offset && IsUdpPacket(p.data() + offset, p.size() - offset) &&
        ++datagrams == kDatagramBurst)
      return true;
  }
  return false;
}

}  // namespace veltrane::wg
