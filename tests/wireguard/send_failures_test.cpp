// A device that cannot send says so: every failed send is counted, the log gets one line per
// interval naming the endpoint, the error and the failures in between, and the device's state
// tells that it has no socket. Here the socket goes because the interface is down. The failures
// are also the peer's: its listing carries them (send_failures), for the peer-send-errors
// warning.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "wireguard/two_devices.h"
#include "wireguard/uapi.h"

namespace veltrane::wg {
namespace {
using test::Ipv4Packet;
using test::WaitFor;

class SendFailures : public test::TwoDevices {
 protected:
  void SetUp() override {
    log_a = [this](LogLevel level, std::string_view text) {
      if (level != LogLevel::kError) return;
      std::lock_guard l(mu);
      errors.emplace_back(text);
    };
  }
  std::vector<std::string> Errors() {
    std::lock_guard l(mu);
    return errors;
  }
  std::mutex mu;  // guards errors
  std::vector<std::string> errors;
};

TEST_F(SendFailures, AreCountedAndLoggedOncePerIntervalWhileTheDeviceHasNoSocket) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  EXPECT_TRUE(a.dev->State().socket_open);
  EXPECT_EQ(a.dev->counters().send_failures.load(), 0u);

  a.dev->SetUp(false);  // the interface goes down: the device closes its socket
  EXPECT_FALSE(a.dev->State().socket_open);
  EXPECT_EQ(a.dev->State().listen_port, 51820) << "the port the socket takes again";
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 100));
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().send_failures.load() == 1; }));
  for (int i = 0; i < 4; ++i) a.tun->Inject(Ipv4Packet(a.inner, b.inner, 100));
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().send_failures.load() == 5; }));
  auto lines = Errors();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Failed to send to 192.0.2.2:51821: bind closed; the device has no UDP socket (interface down?)");

  // The next line comes an interval later, with the count of what it did not report.
  clock.Advance(SendFailureReport::kInterval);
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 100));
  ASSERT_TRUE(WaitFor([&] { return Errors().size() == 2; }));
  EXPECT_NE(Errors()[1].find("(5 failed sends since the last report)"), std::string::npos) << Errors()[1];
  EXPECT_EQ(a.dev->counters().send_failures.load(), 6u);
  EXPECT_EQ(PeerOf(a).send_failures, 6u);
  EXPECT_NE(FormatUapiGet(a.dev->State()).find("\nsend_failures=6\n"), std::string::npos);
  EXPECT_EQ(PeerOf(b).send_failures, 0u);
  EXPECT_EQ(FormatUapiGet(b.dev->State()).find("send_failures="), std::string::npos) << "none: no line";

  a.dev->SetUp(true);
  EXPECT_TRUE(a.dev->State().socket_open);
  ASSERT_TRUE(Deliver(a, b));
  EXPECT_EQ(a.dev->counters().send_failures.load(), 6u);
  EXPECT_EQ(PeerOf(a).send_failures, 6u) << "sends that went are not failures";
  EXPECT_EQ(Errors().size(), 2u);
}

// A device starts with its interface down; the first packet for a peer may be read before the
// interface comes up. Its handshake must start when the socket opens, not a retry timeout
// later (the manual clock stands still here, so a retry never comes).
TEST_F(SendFailures, AHandshakeThatFoundNoSocketStartsWhenTheInterfaceComesUp) {
  Start();
  a.dev->SetUp(false);
  const auto waiting = Ipv4Packet(a.inner, b.inner, 100);
  a.tun->Inject(waiting);
  ASSERT_TRUE(WaitFor([&] { return a.tun->PendingInjected() == 0; }));
  // The reader takes one read at a time: once a packet for no peer behind it is dropped, it is
  // done with the first.
  a.tun->Inject(Ipv4Packet(a.inner, "10.0.0.99", 100));
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().dropped_no_route.load() == 1; }));
  EXPECT_EQ(a.dev->counters().send_failures.load(), 0u) << "an initiation tried without a socket";
  EXPECT_EQ(Seen(true, kMessageInitiation), 0);

  a.dev->SetUp(true);
  auto got = b.tun->Take(test::kPatience);
  ASSERT_TRUE(got) << "the waiting packet did not leave once the interface was up; " << Counters(a);
  EXPECT_EQ(*got, waiting);
  EXPECT_EQ(Seen(true, kMessageInitiation), 1);
}

}  // namespace
}  // namespace veltrane::wg
