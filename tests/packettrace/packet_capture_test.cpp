// The packet capture: its filter, its bounded ring (drops counted, never a wait), the pcap
// records it hands out, and the device handing it exactly the TUN's packets both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "packettrace/packet_capture.h"
#include "packettrace/pcap_format.h"
#include "wireguard/two_devices.h"

namespace veltrane::packettrace {
namespace {
using namespace std::chrono_literals;
using wg::TraceEvent;
using wg::test::Ipv4Packet;
using wg::test::WaitFor;

// The reader's side as the control session uses it, with the records copied out: how many
// packets it took.
size_t Drain(PacketCapture& c, std::string& out, size_t max) {
  std::vector<std::span<const uint8_t>> records;
  const size_t n = c.Peek(records, max);
  for (const auto& r : records) out.append(reinterpret_cast<const char*>(r.data()), r.size());
  c.Release(n);
  return n;
}

std::vector<uint8_t> Tcp4(const std::string& src, const std::string& dst, int sport, int dport) {
  auto p = Ipv4Packet(src, dst, 20);
  p[9] = 6;
  p[20] = static_cast<uint8_t>(sport >> 8), p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8), p[23] = static_cast<uint8_t>(dport);
  return p;
}

std::vector<uint8_t> Udp6(const std::string& src, const std::string& dst, int sport, int dport) {
  std::vector<uint8_t> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = 17;
  p[7] = 64;
  std::memcpy(&p[8], wg::IpAddr::Parse(src)->bytes.data(), 16);
  std::memcpy(&p[24], wg::IpAddr::Parse(dst)->bytes.data(), 16);
  p[40] = static_cast<uint8_t>(sport >> 8), p[41] = static_cast<uint8_t>(sport);
  p[42] = static_cast<uint8_t>(dport >> 8), p[43] = static_cast<uint8_t>(dport);
  return p;
}

CaptureFilter Filter(std::vector<std::string> host, std::vector<std::string> peer, int port) {
  CaptureFilter f;
  for (auto& h : host) f.host.push_back(*wg::IpPrefix::Parse(h));
  for (auto& n : peer) f.peer.push_back(*wg::IpPrefix::Parse(n));
  f.port = port;
  return f;
}

TEST(CaptureFilter, MatchesEveryPartThatIsSet) {
  auto http = Tcp4("100.64.0.2", "10.10.0.2", 40000, 8080);
  auto dns6 = Udp6("fd00::1", "fd00::53", 5353, 53);
  auto fragment = Tcp4("100.64.0.2", "10.10.0.2", 40000, 8080);
  fragment[7] = 0x10;  // a later fragment: no ports in it
  std::vector<uint8_t> arp = {0x00, 0x01, 0x08, 0x00};
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    CaptureFilter filter;
    bool match;
  } cases[] = {
      {"no filter takes anything", arp, {}, true},
      {"host as destination", http, Filter({"10.10.0.2"}, {}, -1), true},
      {"host as source", http, Filter({"100.64.0.2"}, {}, -1), true},
      {"other host", http, Filter({"10.10.0.3"}, {}, -1), false},
      {"peer net", http, Filter({}, {"10.10.0.0/24"}, -1), true},
      {"peer net elsewhere", http, Filter({}, {"10.20.0.0/24"}, -1), false},
      {"port as destination", http, Filter({}, {}, 8080), true},
      {"port as source", http, Filter({}, {}, 40000), true},
      {"other port", http, Filter({}, {}, 80), false},
      {"host and port must both match", http, Filter({"10.10.0.2"}, {}, 80), false},
      {"host, peer and port", http, Filter({"10.10.0.2"}, {"100.64.0.0/10"}, 8080), true},
      {"a later fragment has no port", fragment, Filter({}, {}, 8080), false},
      {"a later fragment still has its hosts", fragment, Filter({"10.10.0.2"}, {}, -1), true},
      {"IPv6 host and port", dns6, Filter({"fd00::53"}, {}, 53), true},
      {"IPv6 packet, IPv4 host", dns6, Filter({"10.10.0.2"}, {}, -1), false},
      {"not IP with a filter", arp, Filter({}, {}, 53), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.filter.Matches(c.packet), c.match) << c.what;
}

// One record of a pcap stream: header fields and data.
struct Record {
  uint32_t sec, usec, kept, wire;
  std::vector<uint8_t> data;
};

std::vector<Record> Records(const std::string& stream) {
  std::vector<Record> out;
  size_t at = 0;
  while (at + kPcapRecordHeaderSize <= stream.size()) {
    Record r;
    std::memcpy(&r.sec, stream.data() + at, 4);
    std::memcpy(&r.usec, stream.data() + at + 4, 4);
    std::memcpy(&r.kept, stream.data() + at + 8, 4);
    std::memcpy(&r.wire, stream.data() + at + 12, 4);
    at += kPcapRecordHeaderSize;
    r.data.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + r.kept));
    at += r.kept;
    out.push_back(std::move(r));
  }
  EXPECT_EQ(at, stream.size()) << "a record cut short";
  return out;
}

TEST(PacketCapture, GateOpensOnlyWhileACaptureRuns) {
  PacketCapture c(8);
  EXPECT_LT(c.gate().load(), c.threshold());
  ASSERT_TRUE(c.Start({}));
  EXPECT_GE(c.gate().load(), c.threshold());
  EXPECT_FALSE(c.Start({})) << "a second capture while one runs";
  c.Stop();
  EXPECT_LT(c.gate().load(), c.threshold());
  auto p = Ipv4Packet("10.0.0.1", "10.0.0.2", 10);
  c.OnPacket(TraceEvent::kReadFromTun, p, nullptr);  // a late call from the data path
  EXPECT_TRUE(c.Start({})) << "a new capture after the first ended";
  std::string out;
  EXPECT_EQ(Drain(c, out, 10), 0u) << "nothing of before the capture";
}

TEST(PacketCapture, FullRingDropsAndCountsWithoutWaiting) {
  PacketCapture c(4);
  ASSERT_TRUE(c.Start({}));
  auto p = Ipv4Packet("10.0.0.1", "10.0.0.2", 10);
  for (int i = 0; i < 10; ++i) c.OnPacket(TraceEvent::kReadFromTun, p, nullptr);
  EXPECT_EQ(c.dropped(), 6u);
  std::string out;
  EXPECT_EQ(Drain(c, out, 3), 3u);
  EXPECT_EQ(Drain(c, out, 3), 1u);
  EXPECT_EQ(Records(out).size(), 4u);
  c.OnPacket(TraceEvent::kReadFromTun, p, nullptr);  // room again once drained
  EXPECT_EQ(Drain(c, out, 3), 1u);
  EXPECT_EQ(c.dropped(), 6u);
}

TEST(PacketCapture, KeepsTunPacketsOnlyAndCutsToTheSnapLength) {
  PacketCapture c(16);
  ASSERT_TRUE(c.Start({}));
  EXPECT_EQ(c.snapLength(), PacketCapture::kDefaultSnapLength);
  auto small = Ipv4Packet("10.0.0.1", "10.0.0.2", 10);
  auto big = Ipv4Packet("10.0.0.1", "10.0.0.2", PacketCapture::kDefaultSnapLength + 100);
  auto padded = small;
  padded.resize(small.size() + 14, 0);  // decrypted packets carry their padding
  c.OnPacket(TraceEvent::kSendTransport, small, nullptr);  // encrypted: not the TUN's
  c.OnPacket(TraceEvent::kRecvInitiation, small, nullptr);
  c.OnPacket(TraceEvent::kReadFromTun, big, nullptr);
  c.OnPacket(TraceEvent::kRecvDecrypted, padded, nullptr);
  std::string out;
  ASSERT_EQ(Drain(c, out, 10), 2u);
  auto r = Records(out);
  EXPECT_EQ(r[0].kept, PacketCapture::kDefaultSnapLength);
  EXPECT_EQ(r[0].wire, big.size());
  EXPECT_TRUE(std::equal(r[0].data.begin(), r[0].data.end(), big.begin()));
  EXPECT_EQ(r[1].data, small) << "padding stripped";
  EXPECT_EQ(r[1].wire, small.size());
  EXPECT_NE(r[1].sec, 0u);
  c.Stop();
  // A capture that asks for more keeps more, up to the slots' size, and says what it keeps.
  auto huge = Ipv4Packet("10.0.0.1", "10.0.0.2", PacketCapture::kMaxSnapLength + 100);
  for (auto [asked, kept] : {std::pair<size_t, size_t>{1000, 1000}, {65535, PacketCapture::kMaxSnapLength}}) {
    ASSERT_TRUE(c.Start({}, asked));
    EXPECT_EQ(c.snapLength(), kept);
    c.OnPacket(TraceEvent::kReadFromTun, huge, nullptr);
    out.clear();
    ASSERT_EQ(Drain(c, out, 1), 1u);
    EXPECT_EQ(Records(out)[0].kept, kept) << "asked " << asked;
    EXPECT_EQ(Records(out)[0].wire, huge.size());
    c.Stop();
  }
}

// Data-path threads filling the ring while the reader drains it: every record comes out whole
// (its bytes are the ones its packet carried), each thread's packets in the order it handed
// them over, and every packet is either taken or counted as dropped. Then a Stop while the
// threads still run, and a new capture that starts clean.
TEST(PacketCapture, ConcurrentWritersAndReaderKeepRecordsWholeAndInOrder) {
  constexpr int kThreads = 2, kPerThread = 20000;
  PacketCapture c(64);
  ASSERT_TRUE(c.Start({}, PacketCapture::kMaxSnapLength));
  // Packet i of thread t: its length and every payload byte follow from (t, i).
  auto packet = [](int t, int i) {
    auto p = Ipv4Packet("10.0.0.1", "10.0.0.2", 8 + (i * 37 + t * 101) % 1400,
                        static_cast<uint8_t>(i * 7 + t));
    std::memcpy(&p[20], &t, 4);
    std::memcpy(&p[24], &i, 4);
    return p;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> drains{0};  // the reader's Drains that took something
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Halfway, until the reader has taken packets while the writers run.
        while (i == kPerThread / 2 && drains.load() == 0) std::this_thread::yield();
        auto p = packet(t, i);
        c.OnPacket(TraceEvent::kReadFromTun, p, nullptr);
      }
    });
  std::vector<int> last(kThreads, -1);
  size_t taken = 0, broken = 0, out_of_order = 0;
  auto check = [&](const std::string& out) {
    for (const Record& r : Records(out)) {
      int t = 0, i = 0;
      std::memcpy(&t, &r.data[20], 4);
      std::memcpy(&i, &r.data[24], 4);
      if (t < 0 || t >= kThreads || r.data != packet(t, i) || r.wire != r.kept) {
        ++broken;
        continue;
      }
      if (i <= last[t]) ++out_of_order;
      last[t] = i;
      ++taken;
    }
  };
  std::thread reader([&] {
    std::string out;
    while (!stop.load()) {
      out.clear();
      if (Drain(c, out, 50) == 0)
        std::this_thread::yield();
      else
        drains++;
      check(out);
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  std::string rest;
  Drain(c, rest, kThreads * kPerThread);
  check(rest);
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_GT(taken, 64u);
  EXPECT_EQ(taken + c.dropped(), static_cast<size_t>(kThreads * kPerThread));
  c.Stop();

  // Stop while the data path is busy: it returns once no slot is being written.
  std::atomic<bool> done{false};
  std::thread busy([&] {
    auto p = packet(0, 1);
    while (!done.load()) c.OnPacket(TraceEvent::kReadFromTun, p, nullptr);
  });
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(c.Start({}));
    std::string out;
    Drain(c, out, 10);
    c.Stop();
  }
  done = true;
  busy.join();
  ASSERT_TRUE(c.Start({}));
  std::string out;
  EXPECT_EQ(Drain(c, out, 10), 0u) << "nothing of the capture before";
  EXPECT_EQ(c.dropped(), 0u);
}

class CapturedDevices : public wg::test::TwoDevices {
 protected:
  PacketCapture capture;
  void SetUp() override { capture_a = &capture; }
};

// A ping each way through a real tunnel: a capture on a holds exactly the request a read from
// its TUN and the reply it decrypted, as sent, and nothing of the handshake.
TEST_F(CapturedDevices, HoldsExactlyTheTunPacketsBothWays) {
  Start();
  ASSERT_TRUE(Deliver(a, b)) << "before the capture";
  ASSERT_TRUE(capture.Start(Filter({"10.0.0.2"}, {}, -1)));
  auto request = Ipv4Packet(a.inner, b.inner, 21, 0x11);  // an odd size: the reply gets padding
  a.tun->Inject(request);
  ASSERT_TRUE(b.tun->Take(3000ms));
  auto reply = Ipv4Packet(b.inner, a.inner, 33, 0x22);
  b.tun->Inject(reply);
  ASSERT_TRUE(a.tun->Take(3000ms));
  std::string out;
  ASSERT_TRUE(WaitFor([&] { return Drain(capture, out, 10) > 0 && Records(out).size() >= 2; }));
  auto r = Records(out);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].data, request);
  EXPECT_EQ(r[1].data, reply);
  EXPECT_EQ(capture.dropped(), 0u);
  capture.Stop();
  ASSERT_TRUE(Deliver(a, b)) << "after the capture";
  EXPECT_EQ(Drain(capture, out, 10), 0u);
}

}  // namespace
}  // namespace veltrane::packettrace
