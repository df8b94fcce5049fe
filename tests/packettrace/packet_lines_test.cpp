// Packet bytes to the exact trace line, and the level that gates the trace.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "packettrace/packet_decode.h"
#include "packettrace/packet_log.h"

namespace veltrane::packettrace {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An IPv4 header from 10.0.0.1 to 10.0.0.2 in front of payload. The total-length field says
// header + payload unless total is given; ihl is in 32-bit words.
Bytes Ipv4(uint8_t proto, const Bytes& payload, uint16_t frag = 0, uint8_t ihl = 5,
           std::optional<uint16_t> total = std::nullopt) {
  Bytes h(ihl * 4u < 20 ? 20 : ihl * 4u, 0);
  uint16_t len = total ? *total : static_cast<uint16_t>(h.size() + payload.size());
  h[0] = static_cast<uint8_t>(0x40 | ihl);
  h[2] = len >> 8, h[3] = len & 0xff;
  h[6] = frag >> 8, h[7] = frag & 0xff;
  h[8] = 64;
  h[9] = proto;
  h[12] = 10, h[15] = 1;
  h[16] = 10, h[19] = 2;
  return Cat(h, payload);
}

Bytes Echo(uint8_t type, uint16_t seq) {
  Bytes icmp(8 + 56, 0xab);
  icmp[0] = type, icmp[1] = 0;
  icmp[6] = seq >> 8, icmp[7] = seq & 0xff;
  return icmp;
}

Bytes Ports(uint16_t src, uint16_t dst, size_t size = 8) {
  Bytes p(size, 0);
  p[0] = src >> 8, p[1] = src & 0xff, p[2] = dst >> 8, p[3] = dst & 0xff;
  return p;
}

Bytes Gre(uint8_t flags, uint16_t proto, const Bytes& inner) {
  Bytes g = {flags, 0, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
  for (uint8_t bit : {0x80, 0x20, 0x10})
    if (flags & bit) g.insert(g.end(), 4, 0xee);
  return Cat(g, inner);
}

Bytes Ethernet(uint16_t type, const Bytes& inner) {
  Bytes e = {0x02, 0, 0, 0, 0, 0x0b, 0x02, 0, 0, 0, 0, 0x0a,
             static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  return Cat(e, inner);
}

Bytes Arp(uint16_t op) {
  Bytes a(28, 0);
  a[1] = 1, a[2] = 0x08, a[4] = 6, a[5] = 4;
  a[6] = op >> 8, a[7] = op & 0xff;
  a[14] = 10, a[15] = 0, a[16] = 0, a[17] = 1;
  a[24] = 10, a[25] = 0, a[26] = 0, a[27] = 2;
  return a;
}

wg::Endpoint Ep(const char* text) { return *wg::Endpoint::Parse(text); }

struct LineCase {
  const char* name;
  int code;
  Bytes packet;
  std::optional<wg::Endpoint> remote;
  std::string line;
};

class PacketLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(PacketLines, ExactLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(PacketLogLine(c.code, c.packet, c.remote ? &*c.remote : nullptr), c.line);
}

Bytes GreNest(int levels) {
  Bytes inner = Ipv4(17, Ports(1, 2));
  for (int i = 0; i < levels; ++i) inner = Ipv4(47, Gre(0, 0x0800, inner));
  return inner;
}

Bytes Truncated(Bytes p, size_t size) {
  p.resize(size);
  return p;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const LineCase kLineCases[] = {
    {"TunReadHasTwoBlanksAndDfHasTwo", 10, Ipv4(1, Echo(8, 7), 0x4000), std::nullopt,
     "84 bytes Read from TUN  IPv4 84 bytes DF  10.0.0.1 -> 10.0.0.2 ICMP Ping Request 7\n"},
    {"HandshakeEndsInABlank", 2, Bytes(148, 1), Ep("192.0.2.1:51820"),
     "148 bytes Recv Handshake Initiation from 192.0.2.1:51820 \n"},
    {"SendInitiation", 1, Bytes(148, 1), Ep("192.0.2.2:51821"),
     "148 bytes Send Handshake Initiation to 192.0.2.2:51821 \n"},
    {"SendEncryptedKeepsTwoBlanksInItsWord", 20, Bytes(32, 4), Ep("[2001:db8::1]:51820"),
     "32 bytes Send Encrypted Packet to   [2001:db8::1]:51820 \n"},
    {"CookieReply", 7, Bytes(64, 3), Ep("192.0.2.2:51821"),
     "64 bytes Recv Cookie Reply from 192.0.2.2:51821 \n"},
    {"UnknownCodeHasNoWords", 5, Bytes(10, 0), Ep("192.0.2.1:1"), "10 bytes   192.0.2.1:1 \n"},
    {"EmptyPacketWritesNothing", 22, Bytes{}, Ep("192.0.2.1:1"), ""},
    {"ShortPacketHasNoDetails", 10, Bytes(19, 0x45), std::nullopt, "19 bytes Read from TUN  \n"},
    {"DecryptedReplyWithSource", 22, Ipv4(1, Echo(0, 300)), Ep("192.0.2.2:51821"),
     "84 bytes Recv from 192.0.2.2:51821 IPv4 84 bytes  10.0.0.1 -> 10.0.0.2 ICMP Ping Reply 300\n"},
    {"IcmpNames", 10, Ipv4(1, Echo(11, 1)), std::nullopt,
     "84 bytes Read from TUN  IPv4 84 bytes  10.0.0.1 -> 10.0.0.2 ICMP TIME_EXCEEDED 1\n"},
    {"IcmpUnknownType", 10, Ipv4(1, Echo(42, 2)), std::nullopt,
     "84 bytes Read from TUN  IPv4 84 bytes  10.0.0.1 -> 10.0.0.2 ICMP Unknown ICMP Type 42 2\n"},
    {"IcmpTooShort", 10, Ipv4(1, Bytes(7, 8)), std::nullopt,
     "27 bytes Read from TUN  IPv4 27 bytes  10.0.0.1 -> 10.0.0.2 pkt too small\n"},
    {"FragmentOffsetInBytes", 10, Ipv4(17, Bytes(20, 0), 185), std::nullopt,
     "40 bytes Read from TUN  IPv4 40 bytes Frag Off 1480 bytes 10.0.0.1 -> 10.0.0.2 UDP 0 -> 0\n"},
    {"MoreFragmentsAtOffsetZero", 10, Ipv4(6, Ports(443, 50000, 20), 0x2000), std::nullopt,
     "40 bytes Read from TUN  IPv4 40 bytes MF Frag Off 0 bytes 10.0.0.1 -> 10.0.0.2 TCP 443 -> 50000\n"},
    {"UdpPorts", 10, Ipv4(17, Ports(12345, 53)), std::nullopt,
     "28 bytes Read from TUN  IPv4 28 bytes  10.0.0.1 -> 10.0.0.2 UDP 12345 -> 53\n"},
    {"OtherProtocol", 10, Ipv4(89, Bytes(4, 0)), std::nullopt,
     "24 bytes Read from TUN  IPv4 24 bytes  10.0.0.1 -> 10.0.0.2 PROTO 89\n"},
    {"HeaderLengthBelowTwentyIsTooSmall", 10, Ipv4(17, Ports(1, 2), 0, 4), std::nullopt,
     "28 bytes Read from TUN  pkt too small\n"},
    {"HeaderLongerThanPacketIsTooSmall", 10, Truncated(Ipv4(17, Bytes{}, 0, 15), 40), std::nullopt,
     "40 bytes Read from TUN  pkt too small\n"},
    // The length field claims more than there is; the text reports it, nothing reads by it.
    {"TotalLengthIsOnlyPrinted", 10, Ipv4(17, Ports(7, 9), 0, 5, 65535), std::nullopt,
     "28 bytes Read from TUN  IPv4 65535 bytes  10.0.0.1 -> 10.0.0.2 UDP 7 -> 9\n"},
    {"Ipv6", 22, Cat(Bytes{0x60}, Bytes(39, 0)), Ep("192.0.2.2:51821"),
     "40 bytes Recv from 192.0.2.2:51821 IPv6...\n"},
    {"NonIpDumpsAtMost32Bytes", 10, Cat(Bytes{0x15}, Bytes(40, 0xab)), std::nullopt,
     "41 bytes Read from TUN  Non-IP PKT 41 bytes 15" + Repeat("ab", 31) + "\n"},
    {"GreTunnelWithIpv4", 10, Ipv4(47, Gre(0x20, 0x0800, Ipv4(17, Ports(5, 6)))), std::nullopt,
     "56 bytes Read from TUN  IPv4 56 bytes  10.0.0.1 -> 10.0.0.2 GRETUN IPv4 IPv4 28 bytes  "
     "10.0.0.1 -> 10.0.0.2 UDP 5 -> 6\n"},
    {"GreTunnelWithIpv6", 10, Ipv4(47, Gre(0, 0x86DD, Cat(Bytes{0x60}, Bytes(39, 0)))), std::nullopt,
     "64 bytes Read from TUN  IPv4 64 bytes  10.0.0.1 -> 10.0.0.2 GRETUN IPv6 IPv6...\n"},
    {"GreTunnelOtherProtocolDumpsAtMost32Bytes", 10, Ipv4(47, Gre(0x80, 0x88cc, Bytes(40, 0x11))),
     std::nullopt,
     "68 bytes Read from TUN  IPv4 68 bytes  10.0.0.1 -> 10.0.0.2 GRETUN 88cc " +
         std::string(64, '1') + "\n"},
    {"GreTooSmall", 10, Ipv4(47, Bytes(17, 0)), std::nullopt,
     "37 bytes Read from TUN  IPv4 37 bytes  10.0.0.1 -> 10.0.0.2 GRE pkt too small\n"},
    {"GretapWithArp", 10, Ipv4(47, Gre(0x10, 0x6558, Ethernet(0x0806, Arp(1)))), std::nullopt,
     "70 bytes Read from TUN  IPv4 70 bytes  10.0.0.1 -> 10.0.0.2 GRETAP 02000000000b 02000000000a "
     "0806 ARP Request Sender=10.0.0.1 Target=10.0.0.2\n"},
    {"GretapWithIpv4", 10, Ipv4(47, Gre(0, 0x6558, Ethernet(0x0800, Ipv4(6, Ports(22, 40000))))),
     std::nullopt,
     "66 bytes Read from TUN  IPv4 66 bytes  10.0.0.1 -> 10.0.0.2 GRETAP 02000000000b 02000000000a "
     "0800 IPv4 IPv4 28 bytes  10.0.0.1 -> 10.0.0.2 TCP 22 -> 40000\n"},
    {"GretapL2TooSmall", 10, Ipv4(47, Gre(0x80 | 0x20 | 0x10, 0x6558, Bytes(13, 0))), std::nullopt,
     "49 bytes Read from TUN  IPv4 49 bytes  10.0.0.1 -> 10.0.0.2 GRETAP L2 pkt too small\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, PacketLines, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketDecode, ArpOperationsAndShortPackets) {
  EXPECT_EQ(ArpPacketStr(Arp(2)), "ARP Reply Sender=10.0.0.1 Target=10.0.0.2");
  EXPECT_EQ(ArpPacketStr(Arp(9)), "ARP OP=9 Sender=10.0.0.1 Target=10.0.0.2");
  EXPECT_EQ(ArpPacketStr(Bytes{0x00, 0x01, 0xab}), "ARP 0001ab");
}

// A crafted packet may nest GRE in GRE as deep as its length allows: the decoding stops.
TEST(PacketDecode, NestedGreStopsAfterEightLevels) {
  std::string eight = IPPacketStr(GreNest(8));
  EXPECT_NE(eight.find("UDP 1 -> 2"), std::string::npos) << eight;
  std::string deep = IPPacketStr(GreNest(50));
  EXPECT_EQ(deep.find("UDP 1 -> 2"), std::string::npos);
  EXPECT_NE(deep.find("nested too deep"), std::string::npos);
  size_t levels = 0;
  for (size_t at = 0; (at = deep.find("GRETUN", at)) != std::string::npos; ++at) ++levels;
  EXPECT_EQ(levels, static_cast<size_t>(kMaxGreDepth) + 1);
}

TEST(PacketTraceLevel, WritesOnlyAtVerbose) {
  std::atomic<int> level{3};
  std::vector<std::string> lines;
  PacketTrace trace(level, 7, [&](std::string_view l) { lines.emplace_back(l); });
  wg::TraceHook& hook = trace;
  EXPECT_LT(hook.gate().load(), hook.threshold());  // the device would not call at all
  auto ep = Ep("192.0.2.1:51820");
  trace.PacketLog(2, Bytes(148, 1), &ep);
  EXPECT_TRUE(lines.empty());
  level = 7;
  EXPECT_GE(hook.gate().load(), hook.threshold());
  trace.OnPacket(wg::TraceEvent::kRecvInitiation, Bytes(148, 1), &ep);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "148 bytes Recv Handshake Initiation from 192.0.2.1:51820 \n");
}

}  // namespace
}  // namespace veltrane::packettrace
