#pragma once
// Two devices in one process, joined by an in-memory network and configured through UAPI
// text, with a manual clock so tests decide when time passes and when timers fire.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wireguard/device.h"
#include "wireguard/keys.h"
#include "wireguard/memory_bind.h"
#include "wireguard/memory_tun.h"
#include "wireguard/messages.h"
#include "wireguard/uapi.h"

namespace veltrane::wg::test {

struct Node {
  MemoryTun* tun = nullptr;
  MemoryBind* bind = nullptr;
  std::unique_ptr<Device> dev;
  Key priv{}, pub{};
  IpAddr underlay;
  std::string inner;  // tunnel address
};

// An IPv4/UDP packet with the given addresses and payload (checksums are not checked here).
inline std::vector<uint8_t> Ipv4Packet(const std::string& src, const std::string& dst,
                                       size_t payload, uint8_t fill = 0x5a) {
  std::vector<uint8_t> p(28 + payload, fill);
  auto s = *IpAddr::Parse(src), d = *IpAddr::Parse(dst);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  std::memcpy(&p[12], s.bytes.data(), 4);
  std::memcpy(&p[16], d.bytes.data(), 4);
  p[20] = 0x30, p[21] = 0x39, p[22] = 0x00, p[23] = 0x35;  // ports 12345 -> 53
  p[24] = static_cast<uint8_t>((8 + payload) >> 8), p[25] = static_cast<uint8_t>(8 + payload);
  p[26] = p[27] = 0;
  return p;
}

// How long a test waits for what must happen. The waits end as soon as it has happened, so only a
// failing test waits this long; a busy machine (a loaded CI runner, a sanitizer build) may take
// seconds to schedule the device's threads, so a pass never depends on a short deadline.
inline constexpr std::chrono::milliseconds kPatience{30000};

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kPatience) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

class TwoDevices : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>();
  Node a, b;
  Key psk{};
  ProtocolLimits limits;
  bool real_time = false;        // system clock and the devices' own timer threads
  int crypto_workers = 2;        // 0: the reading threads seal and open themselves
  TraceHook* trace_a = nullptr;  // installed on a
  TraceHook* trace_b = nullptr;  // installed on b
  std::function<void(LogLevel, std::string_view)> log_a;  // a's log, when set before Start
  TraceHook* capture_a = nullptr;  // installed on a as its capture hook

  // What went over the wire, by message type, counted per direction.
  std::mutex seen_mu;
  std::map<std::pair<int, uint32_t>, int> seen;  // (from a? 1 : 0, type) -> count
  // A test's own look at each datagram (true: deliver). Replaced by the test while the
  // devices run, so it is swapped under a lock.
  using FilterFn = std::function<bool(const Endpoint&, const Endpoint&, std::vector<uint8_t>&)>;
  struct GuardedFilter {
    std::mutex mu;
    FilterFn fn;
    GuardedFilter& operator=(FilterFn f) {
      std::lock_guard l(mu);
      fn = std::move(f);
      return *this;
    }
    FilterFn get() {
      std::lock_guard l(mu);
      return fn;
    }
  } extra_filter;

  int Seen(bool from_a, uint32_t type) {
    std::lock_guard l(seen_mu);
    return seen[{from_a ? 1 : 0, type}];
  }

  void MakeNode(Node& n, const std::string& underlay, const std::string& inner) {
    auto tun = std::make_unique<MemoryTun>();
    n.underlay = *IpAddr::Parse(underlay);
    auto bind = std::make_unique<MemoryBind>(net, n.underlay);
    n.tun = tun.get();
    n.bind = bind.get();
    DeviceOptions o;
    o.clock = real_time ? static_cast<const Clock*>(&SystemClock::Instance()) : &clock;
    o.limits = limits;
    o.run_timer_thread = real_time;
    if (&n == &a) o.trace = trace_a;
    if (&n == &b) o.trace = trace_b;
    if (&n == &a) o.capture = capture_a;
    o.crypto_workers = crypto_workers;
    if (&n == &a && log_a)
      o.log = log_a;
    else if (getenv("WG_TEST_LOG"))
      o.log = [name = underlay](LogLevel, std::string_view text) {
        fprintf(stderr, "[%s] %.*s\n", name.c_str(), static_cast<int>(text.size()), text.data());
      };
    n.dev = std::make_unique<Device>(std::move(tun), std::move(bind), o);
    n.priv = GeneratePrivateKey();
    n.pub = PublicKeyOf(n.priv);
    n.inner = inner;
  }

  static void Configure(Node& n, const std::string& uapi) {
    DeviceConfig cfg;
    Status st = ParseUapiSet(uapi, &cfg);
    ASSERT_TRUE(st.ok()) << st.message;
    st = n.dev->Apply(cfg);
    ASSERT_TRUE(st.ok()) << st.message;
  }

  // a knows b's endpoint; b learns a's from its first handshake.
  void Start() {
    RandomBytes(psk);
    MakeNode(a, "192.0.2.1", "10.0.0.1");
    MakeNode(b, "192.0.2.2", "10.0.0.2");
    net->SetFilter([this](const Endpoint& from, const Endpoint& to, std::vector<uint8_t>& d) {
      {
        std::lock_guard l(seen_mu);
        seen[{from.addr == b.underlay ? 0 : 1, d.size() >= 4 ? LoadLe32(d.data()) : 0}]++;
      }
      FilterFn f = extra_filter.get();
      return f ? f(from, to, d) : true;
    });
    Configure(a, "private_key=" + KeyToHex(a.priv) + "\nlisten_port=51820\npublic_key=" +
                     KeyToHex(b.pub) + "\npreshared_key=" + KeyToHex(psk) +
                     "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n");
    Configure(b, "private_key=" + KeyToHex(b.priv) + "\nlisten_port=51821\npublic_key=" +
                     KeyToHex(a.pub) + "\npreshared_key=" + KeyToHex(psk) +
                     "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n");
  }

  void TearDown() override {
    if (a.dev) a.dev->Close();
    if (b.dev) b.dev->Close();
  }

  // Sends one packet from one node's host side and checks it comes out whole on the other's.
  ::testing::AssertionResult Deliver(Node& from, Node& to, size_t payload = 100, uint8_t fill = 0x5a) {
    auto pkt = Ipv4Packet(from.inner, to.inner, payload, fill);
    from.tun->Inject(pkt);
    auto got = to.tun->Take(kPatience);
    if (!got) return ::testing::AssertionFailure() << "nothing delivered; " << Counters(from) << " / " << Counters(to);
    if (*got != pkt) return ::testing::AssertionFailure() << "delivered packet differs";
    return ::testing::AssertionSuccess();
  }

  static std::string Counters(Node& n) {
    const DeviceCounters& c = n.dev->counters();
    return "invalid=" + std::to_string(c.dropped_invalid) + " replay=" + std::to_string(c.dropped_replay) +
           " source=" + std::to_string(c.dropped_source) + " noroute=" + std::to_string(c.dropped_no_route) +
           " handshakes=" + std::to_string(c.handshakes_completed) +
           " cookies=" + std::to_string(c.cookie_replies_sent);
  }

  PeerState PeerOf(Node& n) {
    auto st = n.dev->State();
    EXPECT_EQ(st.peers.size(), 1u);
    return st.peers.empty() ? PeerState{} : st.peers[0];
  }
};

}  // namespace veltrane::wg::test
