// What an attacker on the path, or a configuration change, must not get out of a device:
// a recorded initiation replayed after the peer was re-added, sessions surviving a new
// private key, fine clock readings in initiations, an unbounded rate-limiter table.
#include <gtest/gtest.h>

#include "wireguard/noise.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/two_devices.h"

namespace veltrane::wg {
namespace {
using namespace std::chrono_literals;
using test::Ipv4Packet;
using test::TwoDevices;
using test::WaitFor;

// The control plane re-adds a peer on every update; an initiation captured before that must
// stay a replay: it may neither start a session nor move the endpoint that was configured.
TEST_F(TwoDevices, InitiationReplayedAfterThePeerIsReAddedIsRefused) {
  Start();
  std::mutex mu;
  std::vector<uint8_t> captured;
  extra_filter = [&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    std::lock_guard l(mu);
    if (LoadLe32(d.data()) == kMessageInitiation) captured = d;
    return true;
  };
  ASSERT_TRUE(Deliver(a, b));
  extra_filter = nullptr;
  ASSERT_FALSE(captured.empty());

  const std::string peer_a = "public_key=" + KeyToHex(a.pub) + "\n";
  Configure(b, peer_a + "remove=true\n");
  Configure(b, peer_a + "preshared_key=" + KeyToHex(psk) +
                   "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n");
  const uint64_t replays = b.dev->counters().dropped_replay.load();
  const int responses = Seen(false, kMessageResponse);
  net->Deliver(*Endpoint::Parse("203.0.113.7:4444"), b.bind->LocalEndpoint(), captured);
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().dropped_replay.load() == replays + 1; }));
  EXPECT_EQ(Seen(false, kMessageResponse), responses);
  ASSERT_TRUE(PeerOf(b).endpoint);
  EXPECT_EQ(PeerOf(b).endpoint->ToString(), "192.0.2.1:51820");
  // A fresh initiation from the real peer is still welcome.
  const std::string peer_b = "public_key=" + KeyToHex(b.pub) + "\n";
  Configure(a, peer_b + "remove=true\n");
  Configure(a, peer_b + "preshared_key=" + KeyToHex(psk) +
                   "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n");
  clock.Advance(1s);
  ASSERT_TRUE(Deliver(a, b));
}

TEST_F(TwoDevices, NewPrivateKeyEndsTheSessionsOfTheOldOne) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  ASSERT_EQ(Seen(true, kMessageInitiation), 1);
  // b does not know a's new key: nothing may reach it over the session of the old key.
  Configure(a, "private_key=" + KeyToHex(GeneratePrivateKey()) + "\n");
  clock.Advance(limits.rekey_timeout + 1s);  // past the pause between initiations
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 40));
  ASSERT_TRUE(WaitFor([&] { return Seen(true, kMessageInitiation) == 2; }));
  EXPECT_FALSE(b.tun->Take(200ms));
  EXPECT_EQ(Seen(true, kMessageTransport), 1);
}

TEST_F(TwoDevices, SettingTheSamePrivateKeyKeepsTheSession) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  Configure(a, "private_key=" + KeyToHex(a.priv) + "\n");
  ASSERT_TRUE(Deliver(a, b));
  EXPECT_EQ(Seen(true, kMessageInitiation), 1);
}

TEST(InitiationTimestamp, CarriesNoFinerTimeThanTheInitiationRate) {
  using std::chrono::nanoseconds;
  const int64_t second = 1'700'000'000LL * 1'000'000'000LL;
  const int64_t step = kHandshakeInitiationRate.count();
  const Tai64n start = InitiationTimestamp(nanoseconds(second + 3 * step));
  EXPECT_EQ(start, MakeTai64n(1'700'000'000, static_cast<uint32_t>(3 * step)));
  EXPECT_EQ(InitiationTimestamp(nanoseconds(second + 4 * step - 1)), start);
  EXPECT_GT(InitiationTimestamp(nanoseconds(second + 4 * step)), start);
  EXPECT_EQ(InitiationTimestamp(nanoseconds(second + 999'999'999)),
            MakeTai64n(1'700'000'000, static_cast<uint32_t>(1'000'000'000 - step)));
}

// A flood of distinct sources fills the table only up to its cap; sources already in it keep
// their buckets, and newcomers get in again once idle entries are swept.
TEST(RateLimiterTable, IsCappedBetweenSweeps) {
  ManualClock clock;
  RateLimiter limiter(clock);
  auto source = [](uint32_t i) {
    return IpAddr::V4(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                      static_cast<uint8_t>(i));
  };
  clock.Advance(2s);
  for (uint32_t i = 0; i < RateLimiter::kMaxSources; ++i) ASSERT_TRUE(limiter.Allow(source(i)));
  EXPECT_EQ(limiter.TrackedSources(), RateLimiter::kMaxSources);
  EXPECT_FALSE(limiter.Allow(source(RateLimiter::kMaxSources)));
  EXPECT_TRUE(limiter.Allow(source(0)));
  EXPECT_EQ(limiter.TrackedSources(), RateLimiter::kMaxSources);
  clock.Advance(1100ms);
  EXPECT_TRUE(limiter.Allow(source(RateLimiter::kMaxSources)));
  EXPECT_LE(limiter.TrackedSources(), 2u);
}

}  // namespace
}  // namespace veltrane::wg
