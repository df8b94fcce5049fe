#include "wireguard/mss_clamp.h"

#include "wireguard/checksum.h"

namespace veltrane::wg {
namespace {

constexpr uint8_t kOptEnd = 0, kOptNop = 1, kOptMss = 2;

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m') for one 16-bit word changing from m to m'.
uint16_t ChecksumReplace(uint16_t check, uint16_t old_word, uint16_t new_word) {
  uint32_t sum = uint32_t{static_cast<uint16_t>(~check)} + static_cast<uint16_t>(~old_word) +
                 new_word;
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Swap(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

// tcp points at a TCP header with seg_len bytes of segment behind it (header and payload).
bool ClampSegment(uint8_t* tcp, size_t seg_len, uint16_t limit) {
  if (seg_len < 20 || !(tcp[13] & 0x02)) return false;
  const size_t hdr = size_t{tcp[12] >> 4} * 4;
  if (hdr < 20 || hdr > seg_len) return false;
  size_t i = 20;
  while (i < hdr) {
    const uint8_t kind = tcp[i];
    if (kind == kOptEnd) return false;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= hdr) return false;
    const size_t opt_len = tcp[i + 1];
    if (opt_len < 2 || i + opt_len > hdr) return false;
    if (kind == kOptMss && opt_len == 4) {
      const uint16_t mss = LoadBe16(tcp + i + 2);
      if (mss <= limit) return false;
      StoreBe16(tcp + i + 2, limit);
      // The checksum sums 16-bit words from the start of the header; options need no alignment,
      // and a value at an odd offset straddles two words, which adds up as the swapped value.
      const bool odd = (i + 2) % 2 != 0;
      const uint16_t check = LoadBe16(tcp + 16);
      StoreBe16(tcp + 16, ChecksumReplace(check, odd ? Swap(mss) : mss, odd ? Swap(limit) : limit));
      return true;
    }
    i += opt_len;
  }
  return false;
}

}  // namespace

bool ClampTcpMss(uint8_t* pkt, size_t len, uint16_t mss_v4, uint16_t mss_v6) {
  if (len < 1) return false;
  const unsigned version = pkt[0] >> 4;
  if (version == 4) {
    if (len < 20) return false;
    const size_t ihl = size_t{pkt[0] & 15u} * 4;
    const size_t total = LoadBe16(pkt + 2);
    if (ihl < 20 || total < ihl || total > len || pkt[9] != 6) return false;
    if ((LoadBe16(pkt + 6) & 0x3fff) != 0) return false;  // a fragment (MF or an offset)
    return ClampSegment(pkt + ihl, total - ihl, mss_v4);
  }
  if (version == 6) {
    if (len < 40 || pkt[6] != 6) return false;
    const size_t payload = LoadBe16(pkt + 4);
    if (40 + payload > len) return false;
    return ClampSegment(pkt + 40, payload, mss_v6);
  }
  return false;
}

}  // namespace veltrane::wg
