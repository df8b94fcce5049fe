// The trace installed on two devices joined in memory: a handshake that meets a cookie, a ping
// each way and a keepalive, with every event traced once per packet.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "packettrace/packet_log.h"
#include "wireguard/device_internals.h"
#include "wireguard/two_devices.h"

namespace veltrane::packettrace {
namespace {
using namespace std::chrono_literals;
using wg::kMessageCookieReply;
using wg::kMessageInitiation;
using wg::kMessageResponse;
using wg::kMessageTransport;
using wg::test::Ipv4Packet;
using wg::test::WaitFor;

// A trace at the verbose level that keeps its lines.
struct TraceLog {
  std::atomic<int> level{7};
  std::mutex mu;
  std::vector<std::string> lines;
  PacketTrace trace{level, 7, [this](std::string_view l) {
                      std::lock_guard g(mu);
                      lines.emplace_back(l);
                    }};

  // Lines per event, told apart by their text (the longest text that matches wins).
  std::map<int, int> Counts() {
    std::lock_guard g(mu);
    std::map<int, int> n;
    for (const std::string& l : lines) {
      int best = 0;
      size_t best_len = 0;
      for (int code : {1, 2, 3, 4, 7, 10, 20, 21, 22}) {
        std::string needle = " bytes " + std::string(EventText(code)) + " ";
        if (l.find(needle) != std::string::npos && needle.size() > best_len)
          best = code, best_len = needle.size();
      }
      n[best]++;
    }
    return n;
  }
  std::vector<std::string> Matching(const std::string& pattern) {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (std::regex_match(l, std::regex(pattern))) out.push_back(l);
    return out;
  }
};

class TracedDevices : public wg::test::TwoDevices {
 protected:
  TraceLog log_a, log_b;
  void SetUp() override {
    trace_a = &log_a.trace;
    trace_b = &log_b.trace;
  }
};

TEST_F(TracedDevices, EveryEventOncePerPacket) {
  Start();
  b.dev->ForceUnderLoad(true);  // a's first initiation meets a cookie reply
  auto ping = Ipv4Packet(a.inner, b.inner, 20);
  ping[9] = 1, ping[20] = 8, ping[27] = 53;  // ICMP echo request, sequence 53
  a.tun->Inject(ping);
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().cookie_replies_taken.load() == 1; }));
  clock.Advance(limits.rekey_timeout + limits.rekey_jitter_max);
  a.dev->RunTimers();
  ASSERT_TRUE(b.tun->Take(wg::test::kPatience));
  b.dev->ForceUnderLoad(false);
  auto reply = Ipv4Packet(b.inner, a.inner, 20);
  reply[9] = 1, reply[20] = 0, reply[27] = 53;
  b.tun->Inject(reply);
  ASSERT_TRUE(a.tun->Take(wg::test::kPatience));
  // A keepalive from b: traced as an encrypted message, with no decrypted line.
  ASSERT_TRUE(Deliver(a, b));
  // b arms its keepalive timer as it takes the packet in: the clock moves once that is done.
  ASSERT_TRUE(WaitFor([&] { return wg::DeviceInternals::Idle(*b.dev); }));
  clock.Advance(limits.keepalive_timeout + 1s);
  b.dev->RunTimers();
  ASSERT_TRUE(WaitFor([&] { return Seen(false, kMessageTransport) == 2; }))
      << "b sent " << Seen(false, kMessageTransport) << " transport messages; a sent "
      << Seen(true, kMessageTransport) << ", " << Seen(true, kMessageInitiation) << " initiations";
  ASSERT_TRUE(WaitFor([&] { return log_a.Counts()[21] == 2; }));

  std::map<int, int> on_a = log_a.Counts(), on_b = log_b.Counts();
  EXPECT_EQ(on_a[0] + on_b[0], 0);  // every line is one of the events
  EXPECT_EQ(on_a[1], Seen(true, kMessageInitiation));
  EXPECT_EQ(on_a[1], 2);
  EXPECT_EQ(on_a[7], Seen(false, kMessageCookieReply));
  EXPECT_EQ(on_a[4], Seen(false, kMessageResponse));
  EXPECT_EQ(on_a[10], 2);
  EXPECT_EQ(on_a[20], Seen(true, kMessageTransport));
  EXPECT_EQ(on_a[21], Seen(false, kMessageTransport));
  EXPECT_EQ(on_a[22], 1);  // the reply; the keepalive writes no decrypted line
  EXPECT_EQ(on_b[2], Seen(true, kMessageInitiation));
  EXPECT_EQ(on_b[3], Seen(false, kMessageResponse));
  EXPECT_EQ(on_b[10], 1);
  EXPECT_EQ(on_b[20], Seen(false, kMessageTransport));
  EXPECT_EQ(on_b[21], Seen(true, kMessageTransport));
  EXPECT_EQ(on_b[22], 2);

  // The lines themselves.
  EXPECT_EQ(log_a.Matching("148 bytes Send Handshake Initiation to 192\\.0\\.2\\.2:51821 \n").size(), 2u);
  EXPECT_EQ(log_b.Matching("148 bytes Recv Handshake Initiation from 192\\.0\\.2\\.1:51820 \n").size(), 2u);
  EXPECT_EQ(log_a.Matching("48 bytes Read from TUN  IPv4 48 bytes  10\\.0\\.0\\.1 -> 10\\.0\\.0\\.2 "
                           "ICMP Ping Request 53\n").size(), 1u);
  EXPECT_EQ(log_a.Matching("48 bytes Recv from 192\\.0\\.2\\.2:51821 IPv4 48 bytes  10\\.0\\.0\\.2 -> "
                           "10\\.0\\.0\\.1 ICMP Ping Reply 53\n").size(), 1u);
  EXPECT_EQ(log_a.Matching("80 bytes Send Encrypted Packet to   192\\.0\\.2\\.2:51821 \n").size(), 1u);
}

TEST_F(TracedDevices, BelowVerboseNothingIsTraced) {
  log_a.level = 3;
  log_b.level = 3;
  Start();
  ASSERT_TRUE(Deliver(a, b));
  ASSERT_TRUE(Deliver(b, a));
  std::lock_guard g(log_a.mu);
  EXPECT_TRUE(log_a.lines.empty());
}

}  // namespace
}  // namespace veltrane::packettrace
