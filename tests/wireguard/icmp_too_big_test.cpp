// The Fragmentation Needed / Packet Too Big answer to an inner packet too big for its peer's
// path: the message a sender's stack accepts (addresses, MTU, quote, checksums), the packets
// that must get no answer, and the per-source rate limit.
#include "wireguard/icmp_too_big.h"

#include <gtest/gtest.h>

#include "offload_packets.h"

namespace veltrane::wg {
namespace {

using test::BuildPacket;
using test::Get16;
using test::Get32;
using test::PacketSpec;
using test::RefSum;

std::vector<uint8_t> Answer(const std::vector<uint8_t>& pkt, int mtu) {
  std::vector<uint8_t> out(kTooBigMaxSize);
  out.resize(WriteTooBig(pkt.data(), pkt.size(), mtu, out));
  return out;
}

TEST(IcmpTooBig, Ipv4FragmentationNeededQuotesThePacketWithTheMtu) {
  PacketSpec s;  // DF set
  for (size_t payload : {1380u, 100u}) {
    auto pkt = BuildPacket(s, payload, 0, 1, 0x10);
    auto msg = Answer(pkt, 1220);
    const size_t quoted = std::min<size_t>(pkt.size(), 548);
    ASSERT_EQ(msg.size(), 28 + quoted) << payload;
    EXPECT_LE(msg.size(), 576u);
    EXPECT_EQ(msg[0], 0x45);
    EXPECT_EQ(Get16(msg, 2), msg.size());
    EXPECT_EQ(msg[9], 1);
    EXPECT_EQ(RefSum({msg.begin(), msg.begin() + 20}), 0xffff) << "IP header checksum";
    EXPECT_TRUE(std::equal(msg.begin() + 12, msg.begin() + 16, pkt.begin() + 16)) << "from the destination";
    EXPECT_TRUE(std::equal(msg.begin() + 16, msg.begin() + 20, pkt.begin() + 12)) << "to the source";
    EXPECT_EQ(msg[20], 3);
    EXPECT_EQ(msg[21], 4);
    EXPECT_EQ(Get16(msg, 26), 1220u);
    EXPECT_EQ(RefSum({msg.begin() + 20, msg.end()}), 0xffff) << "ICMP checksum";
    EXPECT_TRUE(std::equal(msg.begin() + 28, msg.end(), pkt.begin()));
  }
}

TEST(IcmpTooBig, Ipv6PacketTooBigQuotesThePacketWithinTheMinimumMtu) {
  PacketSpec s;
  s.v6 = true;
  auto pkt = BuildPacket(s, 1400, 0, 1, 0x10);
  auto msg = Answer(pkt, 1300);
  ASSERT_EQ(msg.size(), kTooBigMaxSize);
  EXPECT_EQ(msg[0] >> 4, 6);
  EXPECT_EQ(Get16(msg, 4), msg.size() - 40);
  EXPECT_EQ(msg[6], 58);
  EXPECT_TRUE(std::equal(msg.begin() + 8, msg.begin() + 24, pkt.begin() + 24)) << "from the destination";
  EXPECT_TRUE(std::equal(msg.begin() + 24, msg.begin() + 40, pkt.begin() + 8)) << "to the source";
  EXPECT_EQ(msg[40], 2);
  EXPECT_EQ(msg[41], 0);
  EXPECT_EQ(Get32(msg, 44), 1300u);
  EXPECT_TRUE(std::equal(msg.begin() + 48, msg.end(), pkt.begin()));
  // The checksum over the pseudo-header (source, destination, length, next header 58).
  std::vector<uint8_t> sum(msg.begin() + 8, msg.begin() + 40);
  sum.insert(sum.end(), {0, 0, static_cast<uint8_t>((msg.size() - 40) >> 8),
                         static_cast<uint8_t>(msg.size() - 40), 0, 0, 0, 58});
  sum.insert(sum.end(), msg.begin() + 40, msg.end());
  EXPECT_EQ(RefSum(sum), 0xffff);
  // An IPv6 path is never announced below the IPv6 minimum.
  EXPECT_EQ(Get32(Answer(pkt, 1100), 44), 1280u);
}

TEST(IcmpTooBig, NoAnswerWherePacketsMustGetNone) {
  PacketSpec v4, v6;
  v6.v6 = true;
  auto tcp4 = BuildPacket(v4, 1400, 0, 1, 0x10);
  auto tcp6 = BuildPacket(v6, 1400, 0, 1, 0x10);
  // An ICMP message of a type over a TCP packet's bytes: protocol and first byte changed.
  auto icmp4 = [&](uint8_t type) { auto p = tcp4; p[9] = 1; p[20] = type; return p; };
  auto icmp6 = [&](uint8_t type) { auto p = tcp6; p[6] = 58; p[40] = type; return p; };
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"IPv4 without DF", [&] { PacketSpec n; n.frag = 0; return BuildPacket(n, 1400, 0, 1, 0x10); }()},
      {"IPv4 later fragment", [&] { PacketSpec n; n.frag = 0x4000 | 0x20; return BuildPacket(n, 1400, 0, 1, 0x10); }()},
      {"ICMPv4 destination unreachable", icmp4(3)},
      {"ICMPv4 time exceeded", icmp4(11)},
      {"ICMPv4 parameter problem", icmp4(12)},
      {"ICMPv4 redirect", icmp4(5)},
      {"ICMPv6 packet too big", icmp6(2)},
      {"ICMPv6 destination unreachable", icmp6(1)},
      {"IPv6 hop-by-hop header first", [&] { auto p = tcp6; p[6] = 0; return p; }()},
      {"IPv6 fragment header first", [&] { auto p = tcp6; p[6] = 44; return p; }()},
      {"IPv4 from 0.0.0.0", [&] { auto p = tcp4; p[12] = p[13] = p[14] = p[15] = 0; return p; }()},
      {"IPv4 from multicast", [&] { auto p = tcp4; p[12] = 224; return p; }()},
      {"IPv4 from broadcast", [&] { auto p = tcp4; p[12] = p[13] = p[14] = p[15] = 255; return p; }()},
      {"IPv6 from multicast", [&] { auto p = tcp6; p[8] = 0xff; return p; }()},
      {"IPv6 from ::", [&] { auto p = tcp6; std::fill(p.begin() + 8, p.begin() + 24, 0); return p; }()},
      {"IPv4 truncated", {tcp4.begin(), tcp4.begin() + 19}},
      {"IPv4 total length past the packet", {tcp4.begin(), tcp4.end() - 1}},
      {"IPv4 header length below 20", [&] { auto p = tcp4; p[0] = 0x43; return p; }()},
      {"IPv6 truncated", {tcp6.begin(), tcp6.begin() + 39}},
      {"IPv6 payload length past the packet", {tcp6.begin(), tcp6.end() - 1}},
      {"not IP", std::vector<uint8_t>(100, 0x10)},
      {"IPv6 within the IPv6 minimum MTU", [&] { PacketSpec m; m.v6 = true; return BuildPacket(m, 1280 - 60, 0, 1, 0x10); }()},
  };
  for (const Case& c : cases) EXPECT_EQ(Answer(c.pkt, 1220).size(), 0u) << c.what;
  // Informational ICMP (an echo request, as ping -M do sends) is answered.
  EXPECT_GT(Answer(icmp4(8), 1220).size(), 0u);
  EXPECT_GT(Answer(icmp6(128), 1280).size(), 0u);
}

TEST(IcmpTooBig, RateLimitedPerSource) {
  TooBigLimiter limiter;
  PacketSpec a, b;
  auto from_a = BuildPacket(a, 10, 0, 1, 0x10);
  auto from_b = from_a;
  from_b[15] = 9;  // another source
  const Nanos t0 = std::chrono::seconds(1);
  EXPECT_TRUE(limiter.Allow(from_a.data(), from_a.size(), t0));
  EXPECT_FALSE(limiter.Allow(from_a.data(), from_a.size(), t0 + TooBigLimiter::kInterval / 2));
  EXPECT_TRUE(limiter.Allow(from_b.data(), from_b.size(), t0 + TooBigLimiter::kInterval / 2));
  EXPECT_TRUE(limiter.Allow(from_a.data(), from_a.size(), t0 + TooBigLimiter::kInterval));
  EXPECT_FALSE(limiter.Allow(from_a.data(), 10, t0 + 10 * TooBigLimiter::kInterval)) << "truncated";
}

}  // namespace
}  // namespace veltrane::wg
