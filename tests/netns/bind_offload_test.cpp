// The UDP bind's offloads on real sockets, in the test process's private network namespace
// (set up by device_linux_test.cpp): UDP_SEGMENT on send, UDP_GRO on receive, each on and off,
// and the fall-back when a route cannot take segmented sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "wireguard/bind_linux.h"

namespace veltrane::wg {
namespace {

// Datagram i carries its index in its first two bytes and then the byte i & 0xff.
std::vector<std::vector<uint8_t>> MakeBatch(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> batch;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> d(sizes[i], static_cast<uint8_t>(i));
    d[0] = static_cast<uint8_t>(i >> 8);
    d[1] = static_cast<uint8_t>(i);
    batch.push_back(std::move(d));
  }
  return batch;
}

std::vector<size_t> MixedSizes() {
  std::vector<size_t> sizes(70, 1200);  // more than one message can carry
  sizes.push_back(700);                 // a shorter one closes a run
  sizes.insert(sizes.end(), 20, 1200);
  sizes.insert(sizes.end(), 4, 1300);  // a longer one starts the next
  sizes.push_back(60);
  return sizes;
}

TEST(LinuxBindOffload, MixedSizesArriveWholeAndInOrderWithOrWithoutEachOffload) {
  const auto sizes = MixedSizes();
  const auto batch = MakeBatch(sizes);
  std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
  for (bool gso : {true, false}) {
    for (bool gro : {true, false}) {
      for (const char* addr : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(std::string(addr) + (gso ? " gso" : " no gso") + (gro ? " gro" : " no gro"));
        LinuxBind a(LinuxBind::Options{gso, true}), b(LinuxBind::Options{true, gro});
        uint16_t pa = 0, pb = 0;
        std::vector<ReceiveFn> fa, fb;
        ASSERT_TRUE(a.Open(0, &pa, &fa).ok());
        ASSERT_TRUE(b.Open(0, &pb, &fb).ok());
        Endpoint to{*IpAddr::Parse(addr), pb};
        // This kernel has both offloads: the probes must find them when they are wanted.
        EXPECT_EQ(a.SendOffload(to.addr.family), gso);
        EXPECT_EQ(b.ReceiveOffload(to.addr.family), gro);
        ASSERT_TRUE(a.Send(spans, to).ok());

        // A watchdog closes the receiving bind, so a lost datagram fails the test, not hangs it.
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
          for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (!done) b.Close();
        });
        ReceiveFn& recv = fb[to.addr.family == 4 ? 0 : 1];
        std::vector<std::vector<uint8_t>> storage(7, std::vector<uint8_t>(2048));
        std::vector<Datagram> msgs(7);  // fewer slots than a coalesced message holds
        for (size_t i = 0; i < msgs.size(); ++i) msgs[i].buf = storage[i];
        size_t next = 0;
        while (next < batch.size()) {
          int n = recv(msgs);
          if (n <= 0) break;
          for (int i = 0; i < n && next < batch.size(); ++i, ++next) {
            ASSERT_EQ(msgs[i].size, sizes[next]) << "datagram " << next;
            EXPECT_TRUE(std::equal(batch[next].begin(), batch[next].end(), storage[i].begin()))
                << "datagram " << next << " arrived in order and intact";
            EXPECT_EQ(msgs[i].source.port, pa);
            EXPECT_EQ(msgs[i].source.src, to.addr);
          }
        }
        done = true;
        watchdog.join();
        EXPECT_EQ(next, batch.size());
      }
    }
  }
}

// A kernel that cannot checksum segmented UDP on the route answers EIO (recent kernels
// segment in software instead, so a stand-in kernel refuses here): the bind must resend one
// datagram per message and leave segmentation off from then on.
std::atomic<int> segmented_sends{0};
int RefuseSegments(int fd, mmsghdr* msgs, unsigned n, int flags) {
  for (unsigned i = 0; i < n; ++i) {
    msghdr& mh = msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
        ++segmented_sends;
        if (i == 0) {
          errno = EIO;
          return -1;
        }
        return ::sendmmsg(fd, msgs, i, flags);  // the messages before it go out
      }
    }
  }
  return ::sendmmsg(fd, msgs, n, flags);
}

TEST(LinuxBindOffload, SegmentationTurnsOffAfterEio) {
  LinuxBind::Options refusing;
  refusing.sendmmsg = &RefuseSegments;
  LinuxBind a(refusing), b;
  uint16_t pa = 0, pb = 0;
  std::vector<ReceiveFn> fa, fb;
  ASSERT_TRUE(a.Open(0, &pa, &fa).ok());
  ASSERT_TRUE(b.Open(0, &pb, &fb).ok());
  ASSERT_TRUE(a.SendOffload(4));
  // A lone datagram first: it needs no segmentation, so the first refusal comes mid-batch.
  auto sizes = std::vector<size_t>{300};
  sizes.insert(sizes.end(), 10, 200);
  const auto batch = MakeBatch(sizes);
  std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
  const Endpoint to{*IpAddr::Parse("127.0.0.1"), pb};
  ASSERT_TRUE(a.Send(spans, to).ok());
  EXPECT_EQ(segmented_sends.load(), 1);
  EXPECT_FALSE(a.SendOffload(4)) << "off after EIO";
  ASSERT_TRUE(a.Send(spans, to).ok());
  EXPECT_EQ(segmented_sends.load(), 1) << "no second try";

  std::vector<std::vector<uint8_t>> storage(LinuxBind::kBatch, std::vector<uint8_t>(2048));
  std::vector<Datagram> msgs(LinuxBind::kBatch);
  for (size_t i = 0; i < msgs.size(); ++i) msgs[i].buf = storage[i];
  size_t next = 0;
  while (next < 2 * batch.size()) {
    int n = fb[0](msgs);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i, ++next) {
      const auto& want = batch[next % batch.size()];
      ASSERT_EQ(msgs[i].size, want.size()) << "datagram " << next;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), storage[i].begin())) << "datagram " << next;
    }
  }
}

// Segments larger than the route's MTU are refused (EINVAL) where single datagrams would be
// fragmented: the bind sends those one by one and keeps segmentation for later batches.
TEST(LinuxBindOffload, SegmentsLargerThanThePathGoOutOneByOne) {
  int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(tun, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "vtgso0");
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  ASSERT_EQ(::ioctl(tun, TUNSETIFF, &ifr), 0);
  ASSERT_EQ(std::system("ip link set vtgso0 mtu 1280 && ip addr add 10.77.0.1/24 dev vtgso0 && "
                        "ip link set vtgso0 up"),
            0);
  LinuxBind a;
  uint16_t pa = 0;
  std::vector<ReceiveFn> fa;
  ASSERT_TRUE(a.Open(0, &pa, &fa).ok());
  const auto batch = MakeBatch(std::vector<size_t>(10, 1400));
  std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
  Status st = a.Send(spans, Endpoint{*IpAddr::Parse("10.77.0.2"), 9999});
  EXPECT_TRUE(st.ok()) << st.message;
  EXPECT_TRUE(a.SendOffload(4)) << "EINVAL does not turn segmentation off";

  int first_fragments = 0;
  uint8_t pkt[2048];
  for (int idle = 0; idle < 10 && first_fragments < 10;) {
    pollfd p{tun, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      ++idle;
      continue;
    }
    ssize_t n = ::read(tun, pkt, sizeof pkt);
    // IPv4 UDP to port 9999, fragment offset 0 with more fragments to follow.
    if (n >= 28 && pkt[0] == 0x45 && pkt[9] == 17 && (pkt[6] & 0x3f) == 0x20 && pkt[7] == 0 &&
        pkt[22] == 9999 >> 8 && pkt[23] == (9999 & 0xff))
      ++first_fragments;
  }
  EXPECT_EQ(first_fragments, 10) << "every datagram left, fragmented by the kernel";

  // A lone datagram that fits leaves without DF too, so a narrower hop further on may still
  // fragment it (with DF it would be lost where that hop sends no ICMP).
  const auto lone = MakeBatch({200});
  std::vector<std::span<const uint8_t>> one(lone.begin(), lone.end());
  ASSERT_TRUE(a.Send(one, Endpoint{*IpAddr::Parse("10.77.0.2"), 9999}).ok());
  bool seen = false;
  for (int idle = 0; idle < 10 && !seen;) {
    pollfd p{tun, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      ++idle;
      continue;
    }
    ssize_t n = ::read(tun, pkt, sizeof pkt);
    if (n == 228 && pkt[0] == 0x45 && pkt[9] == 17) {
      seen = true;
      EXPECT_EQ(pkt[6] & 0x40, 0) << "DF set on an outer datagram";
    }
  }
  EXPECT_TRUE(seen);
  ::close(tun);
}

// A datagram the kernel refuses outright (too big for any IPv4 datagram) is skipped: the
// others of the batch still leave, in order, and the send reports EMSGSIZE.
TEST(LinuxBindOffload, DatagramTooBigToSendIsSkippedAndReported) {
  for (bool gso : {true, false}) {
    LinuxBind::Options o;
    o.gso = gso;
    LinuxBind a(o), b;
    uint16_t pa = 0, pb = 0;
    std::vector<ReceiveFn> fa, fb;
    ASSERT_TRUE(a.Open(0, &pa, &fa).ok());
    ASSERT_TRUE(b.Open(0, &pb, &fb).ok());
    const auto batch = MakeBatch({100, 100, 70000, 100, 300});
    std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
    const Endpoint to{*IpAddr::Parse("127.0.0.1"), pb};
    Status st = a.Send(spans, to);
    EXPECT_EQ(st.code, EMSGSIZE) << st.message;
    // A last datagram of its own marks the end, so a bind that lost the rest fails, not hangs.
    auto end = MakeBatch(std::vector<size_t>(10, 50));
    std::span<const uint8_t> marker[] = {end[9]};
    ASSERT_TRUE(a.Send(marker, to).ok());
    std::vector<std::vector<uint8_t>> storage(LinuxBind::kBatch, std::vector<uint8_t>(2048));
    std::vector<Datagram> msgs(LinuxBind::kBatch);
    for (size_t i = 0; i < msgs.size(); ++i) msgs[i].buf = storage[i];
    std::vector<size_t> got;
    while (got.empty() || got.back() != 9) {
      int n = fb[0](msgs);
      ASSERT_GT(n, 0);
      for (int i = 0; i < n; ++i) got.push_back(storage[i][1]);  // the datagram's index
    }
    EXPECT_EQ(got, (std::vector<size_t>{0, 1, 3, 4, 9})) << (gso ? "with" : "without") << " UDP_SEGMENT";
  }
}

}  // namespace
}  // namespace veltrane::wg
