#include "wireguard/checksum.h"

#include <cstring>

namespace veltrane::wg {
namespace {

// The sum is independent of byte order (RFC 1071 section 2(B)): add the bytes as little-endian
// 32-bit words into 64 bits, fold, and swap the two bytes at the end to get the big-endian sum.
uint64_t SumNative(const uint8_t* p, size_t len) {
  uint64_t a = 0, b = 0;
  while (len >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    a += uint64_t{w[0]} + w[1];
    b += uint64_t{w[2]} + w[3];
    p += 16;
    len -= 16;
  }
  a += b;
  while (len >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    a += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    a += uint32_t{p[0]} | uint32_t{p[1]} << 8;
    p += 2;
    len -= 2;
  }
  if (len) a += p[0];  // the low byte of a little-endian word is the high byte on the wire
  return a;
}

uint16_t Fold(uint64_t a) {
  a = (a & 0xffffffff) + (a >> 32);
  a = (a & 0xffffffff) + (a >> 32);
  a = (a & 0xffff) + (a >> 16);
  a = (a & 0xffff) + (a >> 16);
  a = (a & 0xffff) + (a >> 16);
  return static_cast<uint16_t>(a);
}

uint16_t Swap(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

}  // namespace

uint16_t ChecksumAdd(const uint8_t* data, size_t len, uint16_t initial) {
  return Swap(Fold(SumNative(data, len) + Swap(initial)));
}

uint16_t PseudoHeaderSum(const uint8_t* src, const uint8_t* dst, size_t addr_len, uint8_t proto,
                         uint32_t transport_len) {
  uint64_t a = SumNative(src, addr_len) + SumNative(dst, addr_len);
  uint16_t tail = Swap(Fold(a));
  uint32_t rest = uint32_t{tail} + proto + (transport_len >> 16) + (transport_len & 0xffff);
  while (rest >> 16) rest = (rest & 0xffff) + (rest >> 16);
  return static_cast<uint16_t>(rest);
}

uint16_t Ipv4HeaderChecksum(const uint8_t* hdr, size_t hl) {
  uint16_t sum = ChecksumAdd(hdr, 10);
  sum = ChecksumAdd(hdr + 12, hl - 12, sum);
  return static_cast<uint16_t>(~sum);
}

}  // namespace veltrane::wg
