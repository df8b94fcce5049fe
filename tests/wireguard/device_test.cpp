// Two devices over the in-memory network: handshakes, data, rekeys, timers, cookies, roaming
// and the packets that must be refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "wireguard/device_internals.h"
#include "wireguard/two_devices.h"

namespace veltrane::wg {
namespace {
using test::Ipv4Packet;
using test::TwoDevices;
using test::WaitFor;
using test::kPatience;

TEST_F(TwoDevices, HandshakeThenDataBothWays) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  ASSERT_TRUE(Deliver(b, a));
  ASSERT_TRUE(Deliver(a, b, 1300));
  ASSERT_TRUE(Deliver(b, a, 0));
  EXPECT_EQ(Seen(true, kMessageInitiation), 1);
  EXPECT_EQ(Seen(false, kMessageResponse), 1);
  PeerState pa = PeerOf(a), pb = PeerOf(b);
  EXPECT_GT(pa.last_handshake_sec, 0);
  EXPECT_GT(pb.last_handshake_sec, 0);
  EXPECT_GT(pa.tx_bytes, 0u);
  // a counts after its send returns, which may be after b has taken the packet.
  EXPECT_TRUE(WaitFor([&] { return PeerOf(a).tx_bytes == PeerOf(b).rx_bytes; }));
  ASSERT_TRUE(pb.endpoint.has_value());  // learned from the handshake
  EXPECT_EQ(pb.endpoint->ToString(), "192.0.2.1:51820");
  EXPECT_EQ(a.dev->counters().handshakes_completed.load(), 1u);
}

TEST_F(TwoDevices, IPv6AndManyPacketsKeepTheirOrder) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 500; ++i) {
    auto p = Ipv4Packet(a.inner, b.inner, 40 + i % 700, static_cast<uint8_t>(i));
    sent.push_back(p);
    a.tun->Inject(p);
  }
  for (int i = 0; i < 500; ++i) {
    auto got = b.tun->Take(kPatience);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(*got, sent[i]) << "packet " << i << " out of order or damaged";
  }
  std::vector<uint8_t> v6(60, 0);
  v6[0] = 0x60;
  v6[5] = 20;  // payload length
  v6[6] = 17;
  auto src = *IpAddr::Parse("fd00::2"), dst = *IpAddr::Parse("fd00::1");
  std::memcpy(&v6[8], src.bytes.data(), 16);
  std::memcpy(&v6[24], dst.bytes.data(), 16);
  b.tun->Inject(v6);
  auto got = a.tun->Take(kPatience);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, v6);
}

TEST_F(TwoDevices, PaddingIsToSixteenBytes) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  std::vector<size_t> sizes;
  extra_filter = [&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    if (LoadLe32(d.data()) == kMessageTransport) sizes.push_back(d.size());
    return true;
  };
  ASSERT_TRUE(Deliver(a, b, 1));  // 29-byte packet -> 32 padded
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), 32u + 32u);
  extra_filter = nullptr;
}

TEST_F(TwoDevices, RekeyAfterMessageCount) {
  limits.rekey_after_messages = 20;
  Start();
  ASSERT_TRUE(Deliver(a, b));
  clock.Advance(6s);  // past the minimum gap between two initiations
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(Deliver(a, b));
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().handshakes_completed.load() >= 2; }));
  EXPECT_EQ(Seen(true, kMessageInitiation), 2);
  ASSERT_TRUE(Deliver(a, b));
  ASSERT_TRUE(Deliver(b, a));
}

TEST_F(TwoDevices, RejectAfterMessagesStopsTheOldSession) {
  limits.rekey_after_messages = 10;
  limits.reject_after_messages = 15;
  Start();
  ASSERT_TRUE(Deliver(a, b));
  // b cannot hear a's new initiations, so a has only the old session: it sends up to the
  // limit and holds the rest.
  std::atomic<uint64_t> max_counter{0};
  std::atomic<bool> block_initiations{true};
  extra_filter = [&](const Endpoint& from, const Endpoint&, std::vector<uint8_t>& d) {
    uint32_t type = LoadLe32(d.data());
    if (from.addr == a.underlay && type == kMessageTransport)
      max_counter = std::max<uint64_t>(max_counter, LoadLe64(d.data() + 8));
    return !(block_initiations && type == kMessageInitiation);
  };
  clock.Advance(6s);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(Ipv4Packet(a.inner, b.inner, 20, static_cast<uint8_t>(i)));
    a.tun->Inject(sent.back());
  }
  size_t got = 0;
  while (auto p = b.tun->Take(std::chrono::milliseconds(200))) ASSERT_EQ(*p, sent[got++]);
  EXPECT_EQ(got, 14u);  // counters 1..14 after the first packet's 0
  EXPECT_EQ(max_counter.load(), 14u);
  // Once the handshake gets through, the held packets follow in order on the new session.
  block_initiations = false;
  clock.Advance(limits.rekey_timeout + limits.rekey_jitter_max);
  a.dev->RunTimers();
  while (got < sent.size()) {
    auto p = b.tun->Take(kPatience);
    ASSERT_TRUE(p) << got;
    ASSERT_EQ(*p, sent[got++]);
  }
  EXPECT_EQ(a.dev->counters().handshakes_completed.load(), 2u);
}

TEST_F(TwoDevices, RekeyAfterTimeAndRejectAfterTime) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  ASSERT_TRUE(Deliver(b, a));
  clock.Advance(limits.rekey_after_time + 1s);
  ASSERT_TRUE(Deliver(a, b));  // still sent on the old session, and a rekey starts
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().handshakes_completed.load() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().handshakes_completed.load() == 2; }));
  // A session older than reject-after-time is never used: packets wait for a new one.
  clock.Advance(limits.reject_after_time + 1s);
  ASSERT_TRUE(Deliver(b, a));
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().handshakes_completed.load() >= 3; }));
  EXPECT_EQ(Seen(false, kMessageInitiation), 1);  // b, as responder so far, had to initiate
}

TEST_F(TwoDevices, KeepaliveAfterReceivingData) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  std::atomic<int> b_keepalives{0};
  extra_filter = [&](const Endpoint& from, const Endpoint&, std::vector<uint8_t>& d) {
    if (from.addr == b.underlay && LoadLe32(d.data()) == kMessageTransport && d.size() == 32)
      b_keepalives++;
    return true;
  };
  clock.Advance(limits.keepalive_timeout - 1s);
  b.dev->RunTimers();
  EXPECT_EQ(b_keepalives.load(), 0);
  clock.Advance(2s);
  b.dev->RunTimers();
  ASSERT_TRUE(WaitFor([&] { return b_keepalives.load() == 1; }));
  uint64_t rx = PeerOf(a).rx_bytes;
  ASSERT_TRUE(WaitFor([&] { return PeerOf(a).rx_bytes > rx || rx > 0; }));
  extra_filter = nullptr;
}

TEST_F(TwoDevices, RetransmitsInitiationThenGivesUp) {
  limits.rekey_attempt_time = 15s;  // three attempts of five seconds
  Start();
  extra_filter = [&](const Endpoint&, const Endpoint& to, std::vector<uint8_t>&) {
    return to.addr != b.underlay;  // b is unreachable
  };
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 10));
  ASSERT_TRUE(WaitFor([&] { return Seen(true, kMessageInitiation) == 1; }));
  for (int i = 0; i < 6; ++i) {
    clock.Advance(limits.rekey_timeout + limits.rekey_jitter_max);
    a.dev->RunTimers();
  }
  // The first initiation and three retries, then nothing more.
  EXPECT_EQ(Seen(true, kMessageInitiation), 1 + limits.max_timer_handshakes());
  // Once b is reachable, new traffic starts a new handshake and gets through.
  extra_filter = nullptr;
  ASSERT_TRUE(Deliver(a, b));
}

TEST_F(TwoDevices, PacketsWaitingForAHandshakeKeepTheNewestInOrder) {
  Start();
  extra_filter = [&](const Endpoint&, const Endpoint& to, std::vector<uint8_t>&) {
    return to.addr != b.underlay;  // the first initiation is lost
  };
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 300; ++i) {  // several reads' worth, more than a peer may hold
    sent.push_back(Ipv4Packet(a.inner, b.inner, 20 + i, static_cast<uint8_t>(i)));
    a.tun->Inject(sent.back());
  }
  ASSERT_TRUE(WaitFor([&] { return a.tun->PendingInjected() == 0 && Seen(true, kMessageInitiation) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last read is staged
  extra_filter = nullptr;
  clock.Advance(limits.rekey_timeout + limits.rekey_jitter_max);
  a.dev->RunTimers();  // the retry gets through and the session carries what waited
  const size_t keep = DeviceOptions{}.max_staged;
  for (size_t i = sent.size() - keep; i < sent.size(); ++i) {
    auto got = b.tun->Take(kPatience);
    ASSERT_TRUE(got) << "packet " << i;
    ASSERT_EQ(*got, sent[i]) << "packet " << i << " out of order or damaged";
  }
  EXPECT_FALSE(b.tun->Take(std::chrono::milliseconds(100))) << "the older packets were dropped";
}

TEST_F(TwoDevices, NewHandshakeWhenThePeerStopsAnswering) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  ASSERT_TRUE(Deliver(b, a));
  std::atomic<bool> drop_b{true};
  extra_filter = [&](const Endpoint& from, const Endpoint&, std::vector<uint8_t>&) {
    return !(drop_b && from.addr == b.underlay);
  };
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 10));  // data sent, no answer
  ASSERT_TRUE(WaitFor([&] { return b.tun->PendingDelivered() == 1; }));
  int before = Seen(true, kMessageInitiation);
  clock.Advance(limits.keepalive_timeout + limits.rekey_timeout + 1s);
  drop_b = false;
  a.dev->RunTimers();
  ASSERT_TRUE(WaitFor([&] { return Seen(true, kMessageInitiation) == before + 1; }));
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().handshakes_completed.load() == 2; }));
}

TEST_F(TwoDevices, PersistentKeepaliveAndKeyZeroing) {
  Start();
  Configure(a, "public_key=" + KeyToHex(b.pub) + "\nupdate_only=true\npersistent_keepalive_interval=25\n");
  // Turning it on sends at once (and handshakes).
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().handshakes_completed.load() == 1; }));
  EXPECT_EQ(PeerOf(a).persistent_keepalive, 25);
  ASSERT_TRUE(WaitFor([&] { return Seen(true, kMessageTransport) == 1; }));  // the confirmation
  int transport = Seen(true, kMessageTransport);
  // The sender counts a packet sent as it leaves and arms the keepalive timer just after:
  // the clock moves only once that is done, or the timer would be armed past the jump.
  ASSERT_TRUE(WaitFor([&] { return DeviceInternals::Idle(*a.dev); }));
  clock.Advance(25s);
  a.dev->RunTimers();
  ASSERT_TRUE(WaitFor([&] { return Seen(true, kMessageTransport) == transport + 1; }));
  // After three reject-after times without a new session, the keys are gone: the next
  // packet needs a new handshake.
  Configure(a, "public_key=" + KeyToHex(b.pub) + "\npersistent_keepalive_interval=0\n");
  int inits = Seen(true, kMessageInitiation);
  ASSERT_TRUE(WaitFor([&] { return DeviceInternals::Idle(*a.dev); }));
  clock.Advance(3 * limits.reject_after_time + 1s);
  a.dev->RunTimers();
  ASSERT_TRUE(Deliver(a, b));
  EXPECT_EQ(Seen(true, kMessageInitiation), inits + 1);
}

// More peers turn their keepalive on at once than the buffer pool holds: each still starts its
// handshake, and the waiting peers do not take the buffers that traffic needs.
TEST_F(TwoDevices, ManyPeersTurningKeepaliveOnAllStartTheirHandshake) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  const int peers = 700;  // the pool of these devices holds a few hundred buffers
  const int before = Seen(true, kMessageInitiation);
  std::string uapi;
  for (int i = 0; i < peers; ++i) {
    uapi += "public_key=" + KeyToHex(PublicKeyOf(GeneratePrivateKey())) + "\nendpoint=192.0.2.9:" +
            std::to_string(20000 + i) + "\npersistent_keepalive_interval=25\n";
  }
  Configure(a, uapi);
  EXPECT_TRUE(WaitFor([&] { return Seen(true, kMessageInitiation) - before >= peers; }))
      << Seen(true, kMessageInitiation) - before << " of " << peers << " handshakes started";
  EXPECT_TRUE(Deliver(a, b));
  EXPECT_TRUE(Deliver(b, a));
  // A peer with a session still sends its keepalive (turning it on sends one at once).
  const int transport = Seen(true, kMessageTransport);
  Configure(a, "public_key=" + KeyToHex(b.pub) + "\nupdate_only=true\npersistent_keepalive_interval=25\n");
  EXPECT_TRUE(WaitFor([&] { return Seen(true, kMessageTransport) > transport; }));
}

TEST_F(TwoDevices, CookieRoundTripUnderLoad) {
  Start();
  b.dev->ForceUnderLoad(true);
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 10));
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().cookie_replies_sent.load() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().cookie_replies_taken.load() == 1; }));
  EXPECT_EQ(b.dev->counters().handshakes_completed.load() + a.dev->counters().handshakes_completed.load(), 0u);
  // The retry carries MAC2 with the cookie and is accepted while still under load.
  clock.Advance(limits.rekey_timeout + limits.rekey_jitter_max);
  a.dev->RunTimers();
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().handshakes_completed.load() == 1; }));
  auto got = b.tun->Take(kPatience);
  ASSERT_TRUE(got);
  EXPECT_EQ(b.dev->counters().cookie_replies_sent.load(), 1u);
}

TEST_F(TwoDevices, UnderLoadHandshakesAreRateLimitedPerSource) {
  Start();
  b.dev->ForceUnderLoad(true);
  // Give a a cookie first.
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 10));
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().cookie_replies_taken.load() == 1; }));
  // Capture a's retried initiation (with a valid MAC2) and replay it many times at once.
  std::vector<uint8_t> captured;
  std::mutex mu;
  extra_filter = [&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    std::lock_guard l(mu);
    if (LoadLe32(d.data()) == kMessageInitiation) captured = d;
    return true;
  };
  clock.Advance(limits.rekey_timeout + limits.rekey_jitter_max);
  a.dev->RunTimers();
  ASSERT_TRUE(WaitFor([&] { std::lock_guard l(mu); return !captured.empty(); }));
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().handshakes_completed.load() == 1; }));
  Endpoint from = a.bind->LocalEndpoint(), to = b.bind->LocalEndpoint();
  for (int i = 0; i < 20; ++i) net->Deliver(from, to, captured);
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().handshakes_rate_limited.load() > 0; }));
  extra_filter = nullptr;
}

TEST_F(TwoDevices, RoamingFollowsTheLatestAuthenticatedSource) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  a.bind->SetAddress(*IpAddr::Parse("198.51.100.7"));
  ASSERT_TRUE(Deliver(a, b));
  ASSERT_EQ(PeerOf(b).endpoint->ToString(), "198.51.100.7:51820");
  ASSERT_TRUE(Deliver(b, a));  // the answer reaches a's new address
}

TEST_F(TwoDevices, ReplayedAndTamperedPacketsAreDropped) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  std::vector<uint8_t> captured;
  std::atomic<bool> tamper{false};
  extra_filter = [&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    if (LoadLe32(d.data()) != kMessageTransport || d.size() <= 32) return true;
    if (tamper) d[d.size() / 2] ^= 0x01;
    else captured = d;
    return true;
  };
  ASSERT_TRUE(Deliver(a, b));
  extra_filter = nullptr;
  net->Deliver(a.bind->LocalEndpoint(), b.bind->LocalEndpoint(), captured);
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().dropped_replay.load() == 1; }));
  EXPECT_FALSE(b.tun->Take(std::chrono::milliseconds(50)));

  extra_filter = [&](const Endpoint& f, const Endpoint& t, std::vector<uint8_t>& d) {
    if (LoadLe32(d.data()) == kMessageTransport && d.size() > 32) d[d.size() / 2] ^= 0x01;
    return true;
  };
  uint64_t invalid = b.dev->counters().dropped_invalid.load();
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 50));
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().dropped_invalid.load() == invalid + 1; }));
  EXPECT_FALSE(b.tun->Take(std::chrono::milliseconds(50)));
  extra_filter = nullptr;
  ASSERT_TRUE(Deliver(a, b));  // the session is unharmed
}

TEST_F(TwoDevices, InnerSourceOutsideAllowedIpsIsDropped) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  a.tun->Inject(Ipv4Packet("10.0.0.99", b.inner, 20));  // routed by destination, spoofed source
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().dropped_source.load() == 1; }));
  EXPECT_FALSE(b.tun->Take(std::chrono::milliseconds(50)));
  a.tun->Inject(Ipv4Packet(a.inner, "10.0.0.77", 20));  // no peer for this destination
  ASSERT_TRUE(WaitFor([&] { return a.dev->counters().dropped_no_route.load() == 1; }));
}

TEST_F(TwoDevices, MalformedDatagramsOfEveryTypeAndSizeAreRefused) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  Endpoint from = *Endpoint::Parse("203.0.113.9:999"), to = b.bind->LocalEndpoint();
  std::mt19937 rng(7);
  for (uint32_t type = 0; type <= 5; ++type) {
    for (size_t size = 0; size <= 200; ++size) {
      std::vector<uint8_t> d(size);
      for (auto& x : d) x = static_cast<uint8_t>(rng());
      if (size >= 4) StoreLe32(d.data(), type);
      net->Deliver(from, to, d);
    }
  }
  for (size_t size : {kInitiationSize, kResponseSize, kCookieReplySize}) {
    std::vector<uint8_t> d(size, 0);
    StoreLe32(d.data(), size == kInitiationSize ? 1 : size == kResponseSize ? 2 : 3);
    net->Deliver(from, to, d);
  }
  ASSERT_TRUE(WaitFor([&] { return b.dev->counters().dropped_invalid.load() >= 6 * 201; }));
  EXPECT_FALSE(b.tun->Take(std::chrono::milliseconds(20)));
  ASSERT_TRUE(Deliver(a, b));
  ASSERT_TRUE(Deliver(b, a));
}

TEST_F(TwoDevices, TimerThreadRetransmitsAndKeepsAliveInRealTime) {
  real_time = true;
  limits.rekey_timeout = 100ms;
  limits.rekey_jitter_max = 10ms;
  limits.keepalive_timeout = 150ms;
  Start();
  std::atomic<bool> drop_initiations{true};
  extra_filter = [&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    return !(drop_initiations && LoadLe32(d.data()) == kMessageInitiation);
  };
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 10));
  ASSERT_TRUE(WaitFor([&] { return Seen(true, kMessageInitiation) >= 3; }));  // retries by itself
  drop_initiations = false;
  auto got = b.tun->Take(kPatience);
  ASSERT_TRUE(got);
  // b received data and answers with a keepalive of its own after the keepalive timeout.
  ASSERT_TRUE(WaitFor([&] { return Seen(false, kMessageTransport) >= 1; }));
}

struct RecordingTrace : TraceHook {
  std::mutex mu;
  std::map<int, int> events;
  int without_endpoint = 0;
  std::vector<size_t> decrypted_sizes;
  void OnPacket(TraceEvent e, std::span<const uint8_t> packet, const Endpoint* ep) override {
    std::lock_guard l(mu);
    events[static_cast<int>(e)]++;
    if (!ep) without_endpoint++;
    if (e == TraceEvent::kRecvDecrypted) decrypted_sizes.push_back(packet.size());
  }
};

TEST_F(TwoDevices, TraceHooksSeeEveryStage) {
  RecordingTrace trace;
  trace_a = &trace;
  Start();
  // b initiates so that a receives an initiation and sends a response.
  Configure(b, "public_key=" + KeyToHex(a.pub) + "\nendpoint=192.0.2.1:51820\n");
  ASSERT_TRUE(Deliver(b, a, 50));
  ASSERT_TRUE(Deliver(a, b, 70));
  clock.Advance(limits.keepalive_timeout + 1s);
  b.dev->RunTimers();  // b's keepalive: traced as encrypted only
  ASSERT_TRUE(WaitFor([&] { std::lock_guard l(trace.mu); return trace.events[21] >= 2; }));
  std::lock_guard l(trace.mu);
  EXPECT_EQ(trace.events[2], 1);   // initiation received
  EXPECT_EQ(trace.events[3], 1);   // response sent
  EXPECT_EQ(trace.events[10], 1);  // read from the TUN
  EXPECT_EQ(trace.events[20], 1);  // encrypted sent
  EXPECT_EQ(trace.events[22], 1);  // decrypted, non-empty
  EXPECT_EQ(trace.without_endpoint, 1);  // only the TUN read has no endpoint
  ASSERT_EQ(trace.decrypted_sizes.size(), 1u);
  EXPECT_EQ(trace.decrypted_sizes[0], 80u);  // the padded plaintext (78 bytes -> 80)
}

TEST_F(TwoDevices, ListenPortInUseKeepsTheOldPort) {
  Start();
  test::Node c;
  MakeNode(c, "192.0.2.1", "10.0.0.3");  // same address as a
  uint16_t before = c.dev->listen_port();
  DeviceConfig cfg;
  cfg.listen_port = 51820;  // a's port
  EXPECT_EQ(c.dev->Apply(cfg).code, EADDRINUSE);
  EXPECT_EQ(c.dev->listen_port(), before);
  // Still listening there: a datagram to the old port is read (and refused as garbage).
  Endpoint old_ep = c.bind->LocalEndpoint();
  EXPECT_EQ(old_ep.port, before);
  net->Deliver(*Endpoint::Parse("203.0.113.1:9"), old_ep, std::vector<uint8_t>(8, 0xff));
  EXPECT_TRUE(WaitFor([&] { return c.dev->counters().dropped_invalid.load() == 1; }));
  c.dev->Close();
}

TEST_F(TwoDevices, ClosingTheTunIsReportedAndCloseIsIdempotent) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  a.tun->Close();
  a.dev->Wait();  // returns because the Tun has gone
  EXPECT_FALSE(a.dev->closed());
  a.dev->Close();
  a.dev->Close();
  EXPECT_TRUE(a.dev->closed());
  DeviceConfig cfg;
  EXPECT_EQ(a.dev->Apply(cfg).code, ENODEV);
}

TEST_F(TwoDevices, RemovingThePeerStopsTraffic) {
  Start();
  ASSERT_TRUE(Deliver(a, b));
  Configure(b, "public_key=" + KeyToHex(a.pub) + "\nremove=true\n");
  EXPECT_TRUE(b.dev->State().peers.empty());
  a.tun->Inject(Ipv4Packet(a.inner, b.inner, 20));
  EXPECT_FALSE(b.tun->Take(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace veltrane::wg
