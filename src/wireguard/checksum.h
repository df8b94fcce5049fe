#pragma once
// The Internet checksum (RFC 1071) as the TUN offloads need it: sums over packet bytes and the
// TCP/UDP pseudo-header, folded to 16 bits. Values are in host order as numbers (0x1234 is the
// bytes 12 34 on the wire); store them with StoreBe16.
#include <cstddef>
#include <cstdint>

namespace veltrane::wg {

// One's complement sum of len bytes (an odd last byte is padded with a zero), added to
// `initial`, folded to 16 bits. Not complemented.
uint16_t ChecksumAdd(const uint8_t* data, size_t len, uint16_t initial = 0);

// Sum of the pseudo-header of RFC 793/768 (IPv4) or RFC 8200 section 8.1 (IPv6): source and
// destination addresses of addr_len bytes (4 or 16) each, the protocol and the transport length.
uint16_t PseudoHeaderSum(const uint8_t* src, const uint8_t* dst, size_t addr_len, uint8_t proto,
                         uint32_t transport_len);

// The value to store in a checksum field: the complement of the folded sum, with 0 sent as
// 0xffff (both mean zero in one's complement; UDP reserves 0 for "no checksum").
inline uint16_t ChecksumFinish(uint16_t sum) {
  uint16_t c = static_cast<uint16_t>(~sum);
  return c == 0 ? 0xffff : c;
}

// The IPv4 header checksum over hl bytes, with the checksum field taken as zero.
uint16_t Ipv4HeaderChecksum(const uint8_t* hdr, size_t hl);

inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace veltrane::wg
