#include "wireguard/icmp_too_big.h"

#include <algorithm>
#include <cstring>

#include "wireguard/checksum.h"

namespace veltrane::wg {
namespace {

constexpr uint8_t kProtoIcmp = 1, kProtoIcmpv6 = 58;
// RFC 1812 4.3.2.3: an ICMPv4 error carries as much of the packet as fits in 576 bytes.
constexpr size_t kIcmpv4MaxSize = 576;

bool Ipv4SourceMayGetErrors(const uint8_t* src) {
  const uint32_t a = LoadBe32(src);
  return a != 0 && a != 0xffffffff && (a >> 28) != 0xe;  // unspecified, broadcast, multicast
}

bool Ipv6SourceMayGetErrors(const uint8_t* src) {
  if (src[0] == 0xff) return false;  // multicast
  for (int i = 0; i < 16; ++i)
    if (src[i]) return true;
  return false;  // unspecified
}

// ICMPv4 types that are errors (RFC 1122 3.2.2): destination unreachable, source quench,
// redirect, time exceeded, parameter problem.
bool IsIcmpv4Error(uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// Extension headers behind which the real upper protocol (perhaps an ICMPv6 error) may hide.
bool IsIpv6Extension(uint8_t nh) { return nh == 0 || nh == 43 || nh == 44 || nh == 60; }

size_t WriteV4(const uint8_t* pkt, size_t len, int mtu, uint8_t* out) {
  if (len < 20) return 0;
  const size_t ihl = size_t{pkt[0] & 15u} * 4;
  const size_t total = LoadBe16(pkt + 2);
  if (ihl < 20 || total < ihl || total > len) return 0;
  const uint16_t frag = LoadBe16(pkt + 6);
  if (!(frag & 0x4000) || (frag & 0x1fff)) return 0;  // no DF, or not the first fragment
  if (!Ipv4SourceMayGetErrors(pkt + 12)) return 0;
  if (pkt[9] == kProtoIcmp && (total < ihl + 1 || IsIcmpv4Error(pkt[ihl]))) return 0;
  const size_t quoted = std::min(total, kIcmpv4MaxSize - 28);
  const size_t size = 28 + quoted;
  std::memset(out, 0, 28);
  out[0] = 0x45;
  StoreBe16(out + 2, static_cast<uint16_t>(size));
  out[8] = 64;
  out[9] = kProtoIcmp;
  std::memcpy(out + 12, pkt + 16, 4);  // from the packet's destination
  std::memcpy(out + 16, pkt + 12, 4);  // to its source
  StoreBe16(out + 10, ChecksumFinish(ChecksumAdd(out, 20)));
  uint8_t* icmp = out + 20;
  icmp[0] = 3;  // destination unreachable
  icmp[1] = 4;  // fragmentation needed and DF set
  StoreBe16(icmp + 6, static_cast<uint16_t>(std::clamp(mtu, 68, 65535)));
  std::memcpy(icmp + 8, pkt, quoted);
  StoreBe16(icmp + 2, static_cast<uint16_t>(~ChecksumAdd(icmp, 8 + quoted)));
  return size;
}

size_t WriteV6(const uint8_t* pkt, size_t len, int mtu, uint8_t* out) {
  if (len < 40) return 0;
  const size_t total = 40 + size_t{LoadBe16(pkt + 4)};
  if (total > len) return 0;
  // Every IPv6 link carries 1280 bytes: a packet that small goes, fragmented outside if need be,
  // since a sender cannot be asked to go lower.
  if (total <= kTooBigMaxSize) return 0;
  if (!Ipv6SourceMayGetErrors(pkt + 8)) return 0;
  const uint8_t nh = pkt[6];
  if (IsIpv6Extension(nh)) return 0;
  if (nh == kProtoIcmpv6 && (total < 41 || pkt[40] < 128)) return 0;  // an error, or truncated
  const size_t quoted = std::min(total, kTooBigMaxSize - 48);
  const size_t icmp_len = 8 + quoted;
  std::memset(out, 0, 48);
  out[0] = 0x60;
  StoreBe16(out + 4, static_cast<uint16_t>(icmp_len));
  out[6] = kProtoIcmpv6;
  out[7] = 64;
  std::memcpy(out + 8, pkt + 24, 16);   // from the packet's destination
  std::memcpy(out + 24, pkt + 8, 16);   // to its source
  uint8_t* icmp = out + 40;
  icmp[0] = 2;  // packet too big
  StoreBe32(icmp + 4, static_cast<uint32_t>(std::max(mtu, 1280)));
  std::memcpy(icmp + 8, pkt, quoted);
  uint16_t sum = PseudoHeaderSum(out + 8, out + 24, 16, kProtoIcmpv6, static_cast<uint32_t>(icmp_len));
  StoreBe16(icmp + 2, ChecksumFinish(ChecksumAdd(icmp, icmp_len, sum)));
  return 40 + icmp_len;
}

}  // namespace

size_t WriteTooBig(const uint8_t* pkt, size_t len, int mtu, std::span<uint8_t> out) {
  if (len < 1 || out.size() < kTooBigMaxSize) return 0;
  switch (pkt[0] >> 4) {
    case 4: return WriteV4(pkt, len, mtu, out.data());
    case 6: return WriteV6(pkt, len, mtu, out.data());
    default: return 0;
  }
}

bool TooBigLimiter::Allow(const uint8_t* pkt, size_t len, Nanos now) {
  size_t at, n;
  if (len >= 20 && pkt[0] >> 4 == 4) {
    at = 12, n = 4;
  } else if (len >= 40 && pkt[0] >> 4 == 6) {
    at = 8, n = 16;
  } else {
    return false;
  }
  uint32_t h = 2166136261u;  // FNV-1a over the source address
  for (size_t i = 0; i < n; ++i) h = (h ^ pkt[at + i]) * 16777619u;
  std::atomic<int64_t>& slot = last_[h % kSlots];
  const int64_t t = std::max<int64_t>(now.count(), 1);  // 0 marks a slot never used
  int64_t last = slot.load(std::memory_order_relaxed);
  if (last != 0 && t - last < kInterval.count()) return false;
  return slot.compare_exchange_strong(last, t, std::memory_order_relaxed);
}

}  // namespace veltrane::wg
