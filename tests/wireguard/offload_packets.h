#pragma once
// Test packets for the TUN offload tests: IPv4/IPv6 TCP and UDP packets built field by field,
// with checksums from a plain word-by-word Internet checksum that shares no code with the one
// under test.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrane::wg::test {

// The RFC 1071 sum of big-endian 16-bit words, the straightforward way.
inline uint16_t RefSum(const std::vector<uint8_t>& b) {
  uint32_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2) s += uint32_t{b[i]} << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xffff);
}
inline uint32_t Get16(const std::vector<uint8_t>& b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) { return Get16(b, at) << 16 | Get16(b, at + 2); }

struct PacketSpec {
  bool v6 = false;
  bool udp = false;
  uint16_t sport = 40000, dport = 5201;
  uint8_t ttl = 64, tos = 0;
  uint32_t flow_label = 0;
  uint16_t ip_id = 0x1234;
  bool ip_options = false;  // IPv4: one 4-byte option (NOPs and an end)
  uint16_t frag = 0x4000;   // IPv4 flags and fragment offset: DF
  uint32_t ack = 0x55667788;
  uint16_t window = 502;
  std::vector<uint8_t> tcp_options;  // a multiple of 4 bytes
};

inline size_t L4Offset(const PacketSpec& s) { return s.v6 ? 40 : (s.ip_options ? 24 : 20); }
inline size_t HeaderLen(const PacketSpec& s) {
  return L4Offset(s) + (s.udp ? 8 : 20 + s.tcp_options.size());
}

// Payload byte at stream offset i, so that segments and their merge can be compared by value.
inline uint8_t PayloadByte(size_t i) { return static_cast<uint8_t>(i * 7 + 3 + (i >> 8)); }

// The pseudo-header sum of packet p (RFC 793/768 and RFC 8200 section 8.1).
inline uint16_t RefPseudo(const PacketSpec& s, const std::vector<uint8_t>& p, size_t l4len) {
  std::vector<uint8_t> ph;
  size_t a = s.v6 ? 8 : 12, n = s.v6 ? 32 : 8;
  ph.insert(ph.end(), p.begin() + static_cast<long>(a), p.begin() + static_cast<long>(a + n));
  std::vector<uint8_t> tail(s.v6 ? 8 : 4, 0);
  if (s.v6) {
    Put32(tail, 0, static_cast<uint32_t>(l4len));
    tail[7] = s.udp ? 17 : 6;
  } else {
    tail[1] = s.udp ? 17 : 6;
    Put16(tail, 2, static_cast<uint32_t>(l4len));
  }
  ph.insert(ph.end(), tail.begin(), tail.end());
  return RefSum(ph);
}

// A packet with payload bytes [stream_off, stream_off + payload) and TCP sequence number seq.
// partial: the transport checksum field holds only the pseudo-header sum, as the kernel leaves
// it for checksum offload; otherwise it holds the full checksum.
inline std::vector<uint8_t> BuildPacket(const PacketSpec& s, size_t payload, size_t stream_off,
                                        uint32_t seq, uint8_t flags, bool partial = false) {
  const size_t l4 = L4Offset(s), hl = HeaderLen(s), total = hl + payload;
  std::vector<uint8_t> p(total, 0);
  if (s.v6) {
    Put32(p, 0, 6u << 28 | uint32_t{s.tos} << 20 | (s.flow_label & 0xfffff));
    Put16(p, 4, static_cast<uint32_t>(total - 40));
    p[6] = s.udp ? 17 : 6;
    p[7] = s.ttl;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0x20 + i), p[24 + i] = static_cast<uint8_t>(0x40 + i);
  } else {
    p[0] = static_cast<uint8_t>(0x40 | l4 / 4);
    p[1] = s.tos;
    Put16(p, 2, static_cast<uint32_t>(total));
    Put16(p, 4, s.ip_id);
    Put16(p, 6, s.frag);
    p[8] = s.ttl;
    p[9] = s.udp ? 17 : 6;
    p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 1;
    p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 2;
    if (s.ip_options) p[20] = p[21] = p[22] = 1, p[23] = 0;
    std::vector<uint8_t> h(p.begin(), p.begin() + static_cast<long>(l4));
    Put16(p, 10, static_cast<uint16_t>(~RefSum(h)));
  }
  Put16(p, l4, s.sport);
  Put16(p, l4 + 2, s.dport);
  size_t field;
  if (s.udp) {
    Put16(p, l4 + 4, static_cast<uint32_t>(total - l4));
    field = l4 + 6;
  } else {
    Put32(p, l4 + 4, seq);
    Put32(p, l4 + 8, s.ack);
    p[l4 + 12] = static_cast<uint8_t>((20 + s.tcp_options.size()) / 4 << 4);
    p[l4 + 13] = flags;
    Put16(p, l4 + 14, s.window);
    for (size_t i = 0; i < s.tcp_options.size(); ++i) p[l4 + 20 + i] = s.tcp_options[i];
    field = l4 + 16;
  }
  for (size_t i = 0; i < payload; ++i) p[hl + i] = PayloadByte(stream_off + i);
  uint16_t pseudo = RefPseudo(s, p, total - l4);
  if (partial) {
    Put16(p, field, pseudo);
  } else {
    std::vector<uint8_t> l4bytes(p.begin() + static_cast<long>(l4), p.end());
    if (l4bytes.size() % 2) l4bytes.push_back(0);
    l4bytes.push_back(static_cast<uint8_t>(pseudo >> 8));
    l4bytes.push_back(static_cast<uint8_t>(pseudo));
    uint16_t c = static_cast<uint16_t>(~RefSum(l4bytes));
    Put16(p, field, c == 0 ? 0xffff : c);
  }
  return p;
}

// Whether the IPv4 header and the transport checksum of p verify.
inline bool ChecksumsVerify(const PacketSpec& s, const std::vector<uint8_t>& p) {
  const size_t l4 = L4Offset(s);
  if (!s.v6 && RefSum(std::vector<uint8_t>(p.begin(), p.begin() + static_cast<long>(l4))) != 0xffff)
    return false;
  std::vector<uint8_t> l4bytes(p.begin() + static_cast<long>(l4), p.end());
  if (l4bytes.size() % 2) l4bytes.push_back(0);
  uint16_t pseudo = RefPseudo(s, p, p.size() - l4);
  l4bytes.push_back(static_cast<uint8_t>(pseudo >> 8));
  l4bytes.push_back(static_cast<uint8_t>(pseudo));
  return RefSum(l4bytes) == 0xffff;
}

}  // namespace veltrane::wg::test
