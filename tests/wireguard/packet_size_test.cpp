// The device's size rules between two devices: SYNs crossing the tunnel get an MSS that fits
// it in both directions, a packet with DF too big for the peer's learnt path is answered with
// ICMP toward its sender instead of leaving, and packets too long for the device are counted.
#include <gtest/gtest.h>

#include "offload_packets.h"
#include "two_devices.h"
#include "wireguard/uapi.h"

namespace veltrane::wg::test {
namespace {

// The test packets' addresses (offload_packets.h), routed to the other node from both sides.
constexpr const char* kPacketAddresses =
    "allowed_ip=10.77.0.1/32\nallowed_ip=10.77.0.2/32\n"
    "allowed_ip=2021:2223:2425:2627:2829:2a2b:2c2d:2e2f/128\n"
    "allowed_ip=4041:4243:4445:4647:4849:4a4b:4c4d:4e4f/128\n";

class PacketSize : public TwoDevices {
 protected:
  void SetUp() override {
    Start();
    Configure(a, "public_key=" + KeyToHex(b.pub) + "\n" + kPacketAddresses);
    Configure(b, "public_key=" + KeyToHex(a.pub) + "\n" + kPacketAddresses);
    ASSERT_TRUE(Deliver(a, b));  // the session is up
  }

  static uint16_t Mss(const PacketSpec& s, const std::vector<uint8_t>& p) {
    return static_cast<uint16_t>(Get16(p, L4Offset(s) + 22));  // the first option is the MSS
  }
};

TEST_F(PacketSize, SynsCrossingTheTunnelGetAnMssThatFitsItBothWays) {
  struct Case {
    bool v6;
    uint8_t flags;
    uint16_t asked, want;
  } cases[] = {
      {false, 0x02, 1460, 1380}, {false, 0x12, 8960, 1380}, {true, 0x02, 1440, 1360},
      {true, 0x12, 8940, 1360},  {false, 0x02, 1200, 1200},
  };
  for (const Case& c : cases) {
    for (bool a_to_b : {true, false}) {
      PacketSpec s;
      s.v6 = c.v6;
      s.tcp_options = {2, 4, static_cast<uint8_t>(c.asked >> 8), static_cast<uint8_t>(c.asked)};
      auto syn = BuildPacket(s, 0, 0, 7, c.flags);
      Node& from = a_to_b ? a : b;
      Node& to = a_to_b ? b : a;
      from.tun->Inject(syn);
      auto got = to.tun->Take(std::chrono::milliseconds(3000));
      ASSERT_TRUE(got) << Counters(from) << " / " << Counters(to);
      EXPECT_EQ(Mss(s, *got), c.want) << (c.v6 ? "v6 " : "v4 ") << c.asked << (a_to_b ? " a->b" : " b->a");
      EXPECT_TRUE(ChecksumsVerify(s, *got));
    }
  }
}

TEST_F(PacketSize, DfPacketTooBigForTheLearntPathIsAnsweredWithIcmp) {
  // The system has learnt a 1280-byte path toward b (ICMP from a narrower hop).
  a.bind->SetPathMtu(1280);
  clock.Advance(std::chrono::seconds(2));  // past the last look, made after the set-up's packet
  ASSERT_TRUE(Deliver(a, b));              // a send after which the device looks again
  // The sending thread looks once its send has returned, which may be after b has the packet.
  ASSERT_TRUE(WaitFor([&] { return PeerOf(a).path_mtu == 1280; }));
  EXPECT_NE(FormatUapiGet(a.dev->State()).find("\npath_mtu=1280\n"), std::string::npos);

  PacketSpec df;  // DF set; 1400 bytes do not fit 1280 - 60
  auto big = BuildPacket(df, 1360, 0, 1, 0x10);
  const uint64_t dropped = a.dev->counters().dropped_too_big;
  a.tun->Inject(big);
  auto icmp = a.tun->Take(std::chrono::milliseconds(3000));
  ASSERT_TRUE(icmp);
  ASSERT_GE(icmp->size(), 28u);
  EXPECT_EQ((*icmp)[9], 1);
  EXPECT_EQ((*icmp)[20], 3);
  EXPECT_EQ((*icmp)[21], 4);
  EXPECT_EQ(Get16(*icmp, 26), 1220u) << "the inner MTU of a 1280-byte IPv4 path";
  EXPECT_TRUE(std::equal(icmp->begin() + 16, icmp->begin() + 20, big.begin() + 12)) << "to the sender";
  EXPECT_EQ(a.dev->counters().dropped_too_big, dropped + 1);
  // Within the rate limit a second one is dropped and counted, with no second answer.
  a.tun->Inject(big);
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().dropped_too_big == dropped + 2; }));
  EXPECT_FALSE(a.tun->Take(std::chrono::milliseconds(50)));
  EXPECT_FALSE(b.tun->Take(std::chrono::milliseconds(50))) << "the packet must not leave";

  // Without DF it goes (its datagram is fragmented outside), and so does a packet that fits.
  PacketSpec no_df;
  no_df.frag = 0;
  auto frag_ok = BuildPacket(no_df, 1360, 0, 1, 0x10);
  a.tun->Inject(frag_ok);
  auto got = b.tun->Take(std::chrono::milliseconds(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, frag_ok);
  auto fits = BuildPacket(df, 1180, 0, 1, 0x10);
  a.tun->Inject(fits);
  got = b.tun->Take(std::chrono::milliseconds(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fits);

  // SYNs toward that peer get the path's MSS, not the tunnel's.
  PacketSpec syn_spec;
  syn_spec.tcp_options = {2, 4, 0x05, 0xb4};
  a.tun->Inject(BuildPacket(syn_spec, 0, 0, 9, 0x02));
  got = b.tun->Take(std::chrono::milliseconds(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(Mss(syn_spec, *got), 1220 - 40);
}

TEST_F(PacketSize, TheDeviceFollowsTheInterfaceMtuAndCountsWhatItCannotCarry) {
  // Raised at run time on both sides: a whole 9000-byte packet crosses, both ways.
  a.tun->SetMtu(9000);
  b.tun->SetMtu(9000);
  EXPECT_TRUE(Deliver(a, b, 9000 - 28));
  EXPECT_TRUE(Deliver(b, a, 9000 - 28));
  // The largest IP packet, from the TUN before the device has seen the new MTU: the packet is
  // kept back until the buffers have grown for it.
  b.tun->SetMtu(65535);
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 65535 - 28));
  ASSERT_TRUE(b.tun->Take(kPatience)) << Counters(a) << " / " << Counters(b);
  EXPECT_EQ(a.dev->counters().dropped_too_big, 0u);
  EXPECT_EQ(b.dev->counters().dropped_too_big, 0u);
  EXPECT_EQ(FormatUapiGet(b.dev->State()).find("dropped_too_big="), std::string::npos);

  // b goes back to 1420 (it still takes 1500): a's larger packets no longer fit its buffers.
  b.tun->SetMtu(1420);
  EXPECT_TRUE(Deliver(a, b, 1500 - 28)) << "1500 is always carried";
  for (size_t payload : {3000u, 9000u - 28}) a.tun->Inject(Ipv4Packet(a.inner, b.inner, payload));
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().dropped_too_big == 2; })) << Counters(b);
  EXPECT_NE(FormatUapiGet(b.dev->State()).find("\ndropped_too_big=2\n"), std::string::npos);
  EXPECT_TRUE(Deliver(a, b)) << "the device goes on";
  EXPECT_TRUE(Deliver(b, a));
}

TEST_F(PacketSize, OnlyAPathNarrowerThanTheLocalLinkLimitsInnerPackets) {
  a.tun->SetMtu(9000);
  b.tun->SetMtu(9000);
  PacketSpec df;
  const auto jumbo = BuildPacket(df, 8000, 0, 1, 0x10);
  struct Case {
    int path, link;
    bool limited;
  } cases[] = {
      {1500, 1500, false},  // jumbo tunnel over a 1500-byte underlay: fragmented here, no ICMP
      {1280, 1500, true},   // a narrower hop beyond, learnt from its ICMP
      {1500, 0, true},      // the link unknown: the path is taken as learnt
  };
  for (const Case& c : cases) {
    a.bind->SetPathMtu(c.path);
    a.bind->SetLinkMtu(c.link);
    clock.Advance(std::chrono::seconds(2));  // past the last look
    ASSERT_TRUE(Deliver(a, b));
    ASSERT_TRUE(WaitFor([&] { return PeerOf(a).path_mtu == c.path; }));
    a.tun->Inject(jumbo);
    auto got = (c.limited ? a.tun : b.tun)->Take(kPatience);
    ASSERT_TRUE(got) << c.path << "/" << c.link;
    if (c.limited)
      EXPECT_EQ((*got)[20], 3) << "Fragmentation Needed back to the sender";
    else
      EXPECT_EQ(*got, jumbo);
  }
}

}  // namespace
}  // namespace veltrane::wg::test
