#include "wireguard/ip_header.h"

#include <cstring>

namespace veltrane::wg {
namespace {
uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
constexpr size_t kIpv4Header = 20, kIpv6Header = 40;
}  // namespace

bool PacketDestination(const uint8_t* pkt, size_t len, IpAddr* dst) {
  if (len < 1) return false;
  int version = pkt[0] >> 4;
  if (version == 4 && len >= kIpv4Header) {
    dst->family = 4;
    std::memcpy(dst->bytes.data(), pkt + 16, 4);
    return true;
  }
  if (version == 6 && len >= kIpv6Header) {
    dst->family = 6;
    std::memcpy(dst->bytes.data(), pkt + 24, 16);
    return true;
  }
  return false;
}

bool PacketSourceAndLength(const uint8_t* pkt, size_t len, IpAddr* src, size_t* ip_len) {
  if (len < 1) return false;
  int version = pkt[0] >> 4;
  if (version == 4 && len >= kIpv4Header) {
    size_t total = LoadBe16(pkt + 2);
    if (total < kIpv4Header || total > len) return false;
    *ip_len = total;
    src->family = 4;
    std::memcpy(src->bytes.data(), pkt + 12, 4);
    return true;
  }
  if (version == 6 && len >= kIpv6Header) {
    size_t total = kIpv6Header + size_t{LoadBe16(pkt + 4)};
    if (total > len) return false;
    *ip_len = total;
    src->family = 6;
    std::memcpy(src->bytes.data(), pkt + 8, 16);
    return true;
  }
  return false;
}

bool IsUdpPacket(const uint8_t* pkt, size_t len) {
  constexpr uint8_t kUdp = 17;
  if (len < 1) return false;
  const int version = pkt[0] >> 4;
  if (version == 4) return len >= kIpv4Header && pkt[9] == kUdp;
  if (version == 6) return len >= kIpv6Header && pkt[6] == kUdp;
  return false;
}

}  // namespace veltrane::wg
