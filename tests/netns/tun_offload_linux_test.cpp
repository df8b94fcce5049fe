// The TUN offloads against the running kernel, in a private network namespace of the test
// process: what is negotiated, how an adopted descriptor is taken, a UDP GSO send read back as
// segments over several Read calls, and merged UDP datagrams written as one super-packet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../wireguard/offload_packets.h"
#include "wireguard/datagram_burst.h"
#include "wireguard/tun_linux.h"

namespace veltrane::wg {
namespace {

class PrivateNetns : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // No IPv6 chatter (router solicitations) between the packets the tests count.
    ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"), 0);
  }
};
const auto* const kNetns = ::testing::AddGlobalTestEnvironment(new PrivateNetns);

// Packets the TUN handed to us (tx) or took from us (rx), from /proc/net/dev, which follows
// the namespace of the process (unlike /sys, which follows the mount).
uint64_t Packets(const std::string& dev, bool tx) {
  std::ifstream f("/proc/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) != dev) continue;
    std::istringstream in(line.substr(colon + 1));
    uint64_t v[10] = {};
    for (uint64_t& x : v) in >> x;
    return tx ? v[9] : v[1];  // rx: bytes packets errs drop fifo frame compressed multicast
  }
  return 0;
}

int OpenTun(const char* name, short flags) {
  int fd = ::open("/dev/net/tun", O_RDWR);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_flags = flags;
  if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TunOffload, CreatedWithVirtioHeaderAndTso) {
  std::unique_ptr<LinuxTun> tun;
  ASSERT_TRUE(LinuxTun::Create("vto0", 1420, &tun).ok());
  std::cout << "offloads: " << tun->OffloadText() << "\n";
  EXPECT_TRUE(tun->vnet_hdr());
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  EXPECT_EQ(tun->offloads() & base, base);
  EXPECT_TRUE(tun->CoalescesTcp());
  EXPECT_EQ(tun->CoalescesUdp(), (tun->offloads() & 0x60) == 0x60);  // USO4 | USO6
}

TEST(TunOffload, AdoptedDescriptorKeepsTheModeItWasOpenedIn) {
  struct Case {
    const char* name;
    short flags;
    bool vnet;
  } cases[] = {{"vtoplain", IFF_TUN | IFF_NO_PI, false},
               {"vtovnet", IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, true}};
  for (const Case& c : cases) {
    int fd = OpenTun(c.name, c.flags);
    ASSERT_GE(fd, 0);
    std::unique_ptr<LinuxTun> tun;
    ASSERT_TRUE(LinuxTun::Adopt(fd, 1420, &tun).ok());
    EXPECT_EQ(tun->vnet_hdr(), c.vnet) << c.name;
    EXPECT_EQ(tun->OffloadText() == "none", !c.vnet) << c.name;
  }
}

// The TUN as 10.77.0.2 (the address test::BuildPacket sends to) with 10.77.0.1, the sender of
// those packets, behind it.
class TunPair : public ::testing::Test {
 protected:
  static constexpr size_t kOffset = 16;
  void SetUp() override {
    ASSERT_TRUE(LinuxTun::Create("vto1", 1420, &tun).ok());
    ASSERT_EQ(std::system("ip addr add 10.77.0.2/24 dev vto1 && ip link set vto1 up"), 0);
    s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{AF_INET, 0, {htonl(0x0a4d0002)}, {}};
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
    port = ntohs(local.sin_port);
    timeval tv{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override { ::close(s); }

  std::unique_ptr<LinuxTun> tun;
  int s = -1;
  uint16_t port = 0;
};

TEST_F(TunPair, AUdpGsoSendIsReadAsSegmentsOverSeveralReads) {
  if (!tun->CoalescesUdp()) GTEST_SKIP() << "no USO on this kernel";
  // 40 datagrams of 100 bytes in one send: one super-packet on the TUN.
  std::string all;
  for (int i = 0; i < 40; ++i) all += std::string(100, static_cast<char>('A' + i % 26));
  sockaddr_in to{AF_INET, htons(9), {htonl(0x0a4d0001)}, {}};
  char cbuf[CMSG_SPACE(sizeof(uint16_t))] = {};
  iovec iov{all.data(), all.size()};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = sizeof cbuf;
  cmsghdr* cm = CMSG_FIRSTHDR(&m);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t seg = 100;
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  const uint64_t tx0 = Packets("vto1", true);
  ASSERT_EQ(::sendmsg(s, &m, 0), static_cast<ssize_t>(all.size()));

  // A batch of 16 takes 16, 16 and 8 of them: what does not fit waits for the next Read.
  std::vector<std::vector<uint8_t>> storage(16, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(16);
  std::vector<int> per_read;
  std::string got;
  test::PacketSpec spec;
  spec.udp = true;
  while (got.size() < all.size()) {
    int n = tun->Read(bufs, sizes, kOffset);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> p(storage[i].begin() + kOffset, storage[i].begin() + kOffset + sizes[i]);
      ASSERT_EQ(p.size(), 128u);
      ASSERT_EQ(test::Get16(p, 22), 9u);
      EXPECT_TRUE(test::ChecksumsVerify(spec, p)) << got.size() / 100;
      EXPECT_EQ(test::Get16(p, 2), 128u);
      EXPECT_EQ(test::Get16(p, 24), 108u);
      got.append(p.begin() + 28, p.end());
    }
    per_read.push_back(n);
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(per_read, (std::vector<int>{16, 16, 8}));
  EXPECT_EQ(Packets("vto1", true) - tx0, 1u);  // the kernel handed over one packet
}

TEST_F(TunPair, MergedUdpDatagramsAreWrittenAsOneSuperPacket) {
  if (!tun->CoalescesUdp()) GTEST_SKIP() << "no USO on this kernel";
  test::PacketSpec spec;
  spec.udp = true;
  spec.dport = port;
  std::vector<std::vector<uint8_t>> store;
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> b(kOffset, 0);
    auto p = test::BuildPacket(spec, i == 19 ? 123 : 500, 500 * static_cast<size_t>(i), 0, 0);
    b.insert(b.end(), p.begin(), p.end());
    store.push_back(std::move(b));
  }
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  const uint64_t rx0 = Packets("vto1", false);
  ASSERT_TRUE(tun->Write(bufs, kOffset).ok());
  EXPECT_EQ(Packets("vto1", false) - rx0, 1u);
  for (int i = 0; i < 20; ++i) {
    uint8_t buf[2048];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    size_t want = i == 19 ? 123 : 500;
    ASSERT_EQ(n, static_cast<ssize_t>(want)) << i;
    for (size_t j = 0; j < want; ++j)
      ASSERT_EQ(buf[j], test::PayloadByte(500 * static_cast<size_t>(i) + j)) << i << " " << j;
  }
  EXPECT_TRUE(tun->CoalescesUdp());
}

// Datagrams queued before a Read come out of that one Read; a burst that wakes a waiting Read
// (whose first packet it returns at once) is read in full by it and the calls after it. Either
// way every datagram comes out once and in the order it was sent.
TEST_F(TunPair, BurstsComeOutOnceAndInOrderQueuedOrWakingTheReader) {
  sockaddr_in to{AF_INET, htons(9), {htonl(0x0a4d0001)}, {}};
  auto send_burst = [&](uint32_t first, uint32_t count) {
    for (uint32_t seq = first; seq < first + count; ++seq)
      ASSERT_EQ(::sendto(s, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  };
  std::vector<std::vector<uint8_t>> storage(64, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(64);
  std::vector<uint32_t> seen;
  auto read_some = [&] {  // our datagrams of one Read (the host may send its own packets)
    int n = tun->Read(bufs, sizes, kOffset), ours = 0;
    for (int i = 0; i < n; ++i) {
      const uint8_t* p = storage[i].data() + kOffset;
      if (sizes[i] != 32 || p[9] != 17 || p[22] != 0 || p[23] != 9) continue;
      uint32_t seq;
      std::memcpy(&seq, p + 28, sizeof seq);
      seen.push_back(seq);
      ++ours;
    }
    return n < 0 ? -1 : ours;
  };
  send_burst(0, 20);
  EXPECT_EQ(read_some(), 20);

  std::thread reader([&] {
    while (seen.size() < 40)
      if (read_some() < 0) return;
  });
  send_burst(20, 20);
  reader.join();
  std::vector<uint32_t> want(40);
  for (uint32_t i = 0; i < 40; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
}

// A burst of small datagrams of one flow in one write batch (the receive side of a media or
// QUIC stream): more than one write of a burst carries. Every datagram arrives once and in
// order, in one super-packet per write, and merging stays on for the next batch.
TEST_F(TunPair, ABurstOfSmallDatagramsArrivesInOrderAndMergingStaysOn) {
  if (!tun->CoalescesUdp()) GTEST_SKIP() << "no USO on this kernel";
  constexpr int kCount = 150;
  constexpr size_t kPayload = 100;
  int rcvbuf = 4 << 20;
  ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf), 0);
  test::PacketSpec spec;
  spec.udp = true;
  spec.dport = port;
  std::vector<std::vector<uint8_t>> store;
  for (int i = 0; i < kCount; ++i) {
    std::vector<uint8_t> b(kOffset, 0);
    auto p = test::BuildPacket(spec, kPayload, kPayload * static_cast<size_t>(i), 0, 0);
    b.insert(b.end(), p.begin(), p.end());
    store.push_back(std::move(b));
  }
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  const uint64_t rx0 = Packets("vto1", false);
  ASSERT_TRUE(tun->Write(bufs, kOffset).ok());
  EXPECT_EQ(Packets("vto1", false) - rx0, (kCount + kDatagramPiece - 1) / kDatagramPiece);
  for (int i = 0; i < kCount; ++i) {
    uint8_t buf[2048];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(kPayload)) << i;
    for (size_t j = 0; j < kPayload; ++j)
      ASSERT_EQ(buf[j], test::PayloadByte(kPayload * static_cast<size_t>(i) + j)) << i << " " << j;
  }
  uint8_t extra[16];
  EXPECT_LT(::recv(s, extra, sizeof extra, MSG_DONTWAIT), 0);  // nothing twice
  EXPECT_TRUE(tun->CoalescesUdp());
}

}  // namespace
}  // namespace veltrane::wg
