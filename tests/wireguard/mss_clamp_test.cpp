// TCP MSS clamping: SYN and SYN-ACK options rewritten with a checksum that still verifies, and
// everything that is not a plain, whole SYN left byte for byte as it was.
#include "wireguard/mss_clamp.h"

#include <gtest/gtest.h>

#include "offload_packets.h"

namespace veltrane::wg {
namespace {

using test::BuildPacket;
using test::ChecksumsVerify;
using test::PacketSpec;

constexpr uint8_t kSyn = 0x02, kAck = 0x10;

std::vector<uint8_t> MssOption(uint16_t mss) {
  return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
}

// Where the MSS value sits in packet p, built from spec (first MSS option); 0 if none.
uint16_t MssOf(const PacketSpec& s, const std::vector<uint8_t>& p) {
  const size_t tcp = test::L4Offset(s);
  for (size_t i = tcp + 20; i + 3 < tcp + 20 + s.tcp_options.size();) {
    if (p[i] == 1) { ++i; continue; }
    if (p[i] == 0) break;
    if (p[i] == 2) return static_cast<uint16_t>(test::Get16(p, i + 2));
    i += p[i + 1];
  }
  return 0;
}

TEST(MssClamp, LowersTheOptionOfSynAndSynAckAndKeepsTheChecksumRight) {
  struct Case {
    const char* what;
    bool v6;
    uint8_t flags;
    std::vector<uint8_t> options;
    uint16_t want;  // MSS after the clamp (limits 1380 / 1360)
  } cases[] = {
      {"v4 SYN 1460", false, kSyn, MssOption(1460), 1380},
      {"v4 SYN-ACK 8960", false, kSyn | kAck, MssOption(8960), 1380},
      {"v6 SYN 1440", true, kSyn, MssOption(1440), 1360},
      {"v6 SYN-ACK 65495", true, kSyn | kAck, MssOption(65495), 1360},
      // A NOP in front puts the value at an odd offset of the header: it straddles two
      // checksum words.
      {"v4 value at an odd offset", false, kSyn,
       {1, 2, 4, 0x05, 0xb4, 1, 1, 1}, 1380},
      {"v6 value at an odd offset", true, kSyn | kAck,
       {1, 2, 4, 0xff, 0xd7, 1, 1, 1}, 1360},
      {"after other options", false, kSyn,
       {4, 2, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 4, 0x23, 0x00, 3, 3, 7}, 1380},
      {"already small enough", false, kSyn, MssOption(536), 536},
      {"exactly the limit", true, kSyn, MssOption(1360), 1360},
  };
  for (const Case& c : cases) {
    PacketSpec s;
    s.v6 = c.v6;
    s.tcp_options = c.options;
    while (s.tcp_options.size() % 4) s.tcp_options.push_back(0);
    std::vector<uint8_t> p = BuildPacket(s, 0, 0, 1000, c.flags);
    ASSERT_TRUE(ChecksumsVerify(s, p)) << c.what;
    ASSERT_TRUE(MaybeTcpSyn(p.data(), p.size())) << c.what;
    const uint16_t before = MssOf(s, p);
    const bool changed = ClampTcpMss(p.data(), p.size(), MssForMtu(1420, false), MssForMtu(1420, true));
    EXPECT_EQ(changed, before != c.want) << c.what;
    EXPECT_EQ(MssOf(s, p), c.want) << c.what;
    EXPECT_TRUE(ChecksumsVerify(s, p)) << c.what;
  }
}

TEST(MssClamp, LeavesEverythingElseAlone) {
  PacketSpec v4;
  v4.tcp_options = MssOption(1460);
  PacketSpec v6 = v4;
  v6.v6 = true;
  auto syn4 = BuildPacket(v4, 0, 0, 1, kSyn);
  auto syn6 = BuildPacket(v6, 0, 0, 1, kSyn);
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"not a SYN", BuildPacket(v4, 100, 0, 1, kAck)},
      {"UDP", [] { PacketSpec u; u.udp = true; return BuildPacket(u, 40, 0, 0, 0); }()},
      {"SYN without MSS", [] { PacketSpec t; t.tcp_options = {1, 1, 1, 0}; return BuildPacket(t, 0, 0, 1, kSyn); }()},
      {"v4 fragment (MF)", [&] { PacketSpec f = v4; f.frag = 0x2000; return BuildPacket(f, 0, 0, 1, kSyn); }()},
      {"v4 fragment (offset)", [&] { PacketSpec f = v4; f.frag = 0x0010; return BuildPacket(f, 0, 0, 1, kSyn); }()},
      {"v4 truncated inside the options", {syn4.begin(), syn4.end() - 2}},
      {"v6 truncated inside the options", {syn6.begin(), syn6.end() - 2}},
      {"v4 total length past the packet", [&] { auto p = syn4; p[3] += 8; return p; }()},
      {"v4 header length below 20", [&] { auto p = syn4; p[0] = 0x44; return p; }()},
      {"data offset below 20", [&] { auto p = syn4; p[20 + 12] = 0x40; return p; }()},
      {"data offset past the segment", [&] { auto p = syn4; p[20 + 12] = 0xf0; return p; }()},
      {"option length 0", [&] { auto p = syn4; p[40 + 1] = 0; return p; }()},
      {"option running past the header", [&] { auto p = syn4; p[40 + 1] = 8; return p; }()},
      {"MSS option of the wrong length", [&] { auto p = syn4; p[40 + 1] = 3; return p; }()},
      {"end of options first", [&] { auto p = syn4; p[40] = 0; return p; }()},
      {"v6 payload length past the packet", [&] { auto p = syn6; p[5] += 4; return p; }()},
      {"v6 extension header first", [&] { auto p = syn6; p[6] = 0; return p; }()},
      {"not IP", std::vector<uint8_t>(60, 0x20)},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p = c.pkt;
    EXPECT_FALSE(ClampTcpMss(p.data(), p.size(), 1000, 1000)) << c.what;
    EXPECT_EQ(p, c.pkt) << c.what;
  }
}

TEST(MssClamp, MssForMtuLeavesRoomForTheHeaders) {
  EXPECT_EQ(MssForMtu(1420, false), 1380);
  EXPECT_EQ(MssForMtu(1420, true), 1360);
  EXPECT_EQ(MssForMtu(1280, true), 1220);
  EXPECT_EQ(MssForMtu(20, true), 0);
}

}  // namespace
}  // namespace veltrane::wg
