// Which TUN writes count as a burst of datagrams: UDP over IPv4 and IPv6 read behind the
// headroom, and nothing else.
#include "wireguard/datagram_burst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offload_packets.h"

namespace veltrane::wg {
namespace {

constexpr size_t kHeadroom = 16;

std::vector<uint8_t> WithHeadroom(std::vector<uint8_t> ip) {
  ip.insert(ip.begin(), kHeadroom, 0);
  return ip;
}

std::vector<uint8_t> Udp(bool v6) {
  test::PacketSpec s;
  s.udp = true;
  s.v6 = v6;
  return WithHeadroom(test::BuildPacket(s, 100, 0, 0, 0));
}

std::vector<uint8_t> Tcp(bool v6) {
  test::PacketSpec s;
  s.v6 = v6;
  return WithHeadroom(test::BuildPacket(s, 100, 0, 1, 0x10));
}

// An IPv4 packet of another protocol (ICMP), and an IPv6 packet whose UDP follows a hop-by-hop
// header.
std::vector<uint8_t> Icmp() {
  std::vector<uint8_t> p = Udp(false);
  p[kHeadroom + 9] = 1;
  return p;
}
std::vector<uint8_t> UdpBehindExtensionHeader() {
  std::vector<uint8_t> p = Udp(true);
  p[kHeadroom + 6] = 0;
  return p;
}

TEST(DatagramBurst, CountsUdpOverBothFamiliesAndNothingElse) {
  const std::vector<uint8_t> udp4 = Udp(false), udp6 = Udp(true), tcp4 = Tcp(false),
                             tcp6 = Tcp(true), icmp = Icmp(), ext = UdpBehindExtensionHeader();
  // An IPv4 UDP header cut before its protocol byte, and a buffer no longer than the headroom.
  const std::vector<uint8_t> cut(udp4.begin(), udp4.begin() + kHeadroom + 9), empty(kHeadroom, 0);
  // IPv6 UDP: at the IPv4 protocol offset (byte 9) sits part of the source address, not 17.
  ASSERT_NE(udp6[kHeadroom + 9], 17);
  struct Case {
    std::string what;
    std::vector<const std::vector<uint8_t>*> packets;
    bool burst;
  };
  auto times = [](size_t n, const std::vector<uint8_t>* p) {
    return std::vector<const std::vector<uint8_t>*>(n, p);
  };
  auto plus = [](std::vector<const std::vector<uint8_t>*> a,
                 const std::vector<const std::vector<uint8_t>*>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"IPv4 UDP, a burst", times(kDatagramBurst, &udp4), true},
      {"IPv6 UDP, a burst", times(kDatagramBurst, &udp6), true},
      {"both families", plus(times(kDatagramBurst / 2, &udp4), times(kDatagramBurst / 2, &udp6)),
       true},
      {"one datagram short", times(kDatagramBurst - 1, &udp4), false},
      {"TCP between the datagrams does not count",
       plus(plus(times(kDatagramBurst - 1, &udp4), times(8, &tcp4)), times(8, &tcp6)), false},
      {"TCP of both families", plus(times(32, &tcp4), times(32, &tcp6)), false},
      {"ICMP", times(32, &icmp), false},
      {"IPv6 extension header first", times(32, &ext), false},
      {"headers cut short", times(32, &cut), false},
      {"buffers without a packet", times(32, &empty), false},
      {"a burst after other traffic",
       plus(plus(times(20, &tcp4), times(5, &icmp)), times(kDatagramBurst, &udp6)), true},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> copies;
    for (const auto* p : c.packets) copies.push_back(*p);
    std::vector<std::span<uint8_t>> spans(copies.begin(), copies.end());
    EXPECT_EQ(IsDatagramBurst(spans, kHeadroom), c.burst) << c.what;
  }
}

}  // namespace
}  // namespace veltrane::wg
