#pragma once
// The virtio-net header that a TUN opened with IFF_VNET_HDR puts in front of every packet it
// hands over and expects in front of every packet written to it (legacy layout, the host's byte
// order, 10 bytes). It says whether the packet is a GSO super-packet to be cut into segments of
// gso_size, and whether its transport checksum is still to be completed (NEEDS_CSUM: the
// checksum field at csum_start + csum_offset holds only the pseudo-header sum).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace veltrane::wg {

inline constexpr size_t kVirtioNetHdrLen = 10;

inline constexpr uint8_t kVirtioFlagNeedsCsum = 1;
inline constexpr uint8_t kVirtioFlagDataValid = 2;

inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoUdp = 3;  // UFO (IP fragmentation); never switched on here
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;  // USO: UDP datagrams of gso_size each
inline constexpr uint8_t kGsoEcn = 0x80;

struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;  // bytes of IP + transport headers
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

inline VirtioNetHdr DecodeVirtioNetHdr(const uint8_t* p) {
  VirtioNetHdr h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

inline void EncodeVirtioNetHdr(const VirtioNetHdr& h, uint8_t* p) {
  p[0] = h.flags;
  p[1] = h.gso_type;
  std::memcpy(p + 2, &h.hdr_len, 2);
  std::memcpy(p + 4, &h.gso_size, 2);
  std::memcpy(p + 6, &h.csum_start, 2);
  std::memcpy(p + 8, &h.csum_offset, 2);
}

}  // namespace veltrane::wg
