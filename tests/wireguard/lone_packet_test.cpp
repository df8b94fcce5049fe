// Lone packets and bursts through a device pair: a packet read alone while its peer has
// nothing in flight is sealed (or opened) on the thread that read it; everything else goes
// through the crypto workers, or, on a device without workers, is sealed and opened by the
// reading threads too. Whatever the mix, every packet arrives once and in order, and the trace
// and byte counters see each packet once.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "wireguard/device_internals.h"
#include "wireguard/two_devices.h"

namespace veltrane::wg {
namespace {
using test::Ipv4Packet;
using test::Node;
using test::TwoDevices;
using test::WaitFor;
using test::kPatience;

// Counts the trace events and remembers the thread of each since the last Clear.
struct ThreadTrace : TraceHook {
  std::mutex mu;
  std::map<TraceEvent, int> counts;
  std::vector<std::pair<TraceEvent, std::thread::id>> recent;
  void OnPacket(TraceEvent e, std::span<const uint8_t>, const Endpoint*) override {
    std::lock_guard l(mu);
    counts[e]++;
    recent.emplace_back(e, std::this_thread::get_id());
  }
  void Clear() {
    std::lock_guard l(mu);
    recent.clear();
  }
  int Count(TraceEvent e) {
    std::lock_guard l(mu);
    return counts[e];
  }
  // The one thread that traced each of events, or a failure when there were several or none.
  ::testing::AssertionResult OneThread(std::initializer_list<TraceEvent> events) {
    std::lock_guard l(mu);
    std::optional<std::thread::id> thread;
    for (TraceEvent want : events) {
      int seen = 0;
      for (auto& [e, id] : recent) {
        if (e != want) continue;
        ++seen;
        if (thread && *thread != id)
          return ::testing::AssertionFailure() << "event " << static_cast<int>(e) << " on another thread";
        thread = id;
      }
      if (seen != 1)
        return ::testing::AssertionFailure() << "event " << static_cast<int>(want) << " traced " << seen << " times";
    }
    return ::testing::AssertionSuccess();
  }
};

// WaitFor without its sleeps: the next packet must follow while the ones before it may still
// be in the workers.
bool SpinUntil(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// How the packets of a phase enter the sender's TUN.
enum class Pace {
  kIdle,   // one at a time, each once both devices are quiet and the one before has arrived
  kAlone,  // one at a time, each once the reader has taken all before it (which may still be
           // in the workers)
  kBurst,  // all at once
};
struct Phase {
  Pace pace;
  int packets;
};
// The moments that matter are the turns: a lone packet right behind a burst, a burst right
// behind lone packets, quiet again.
constexpr Phase kPhases[] = {
    {Pace::kIdle, 8},   {Pace::kBurst, 300}, {Pace::kAlone, 20}, {Pace::kBurst, 150},
    {Pace::kIdle, 8},   {Pace::kAlone, 20},  {Pace::kBurst, 64}, {Pace::kAlone, 10},
    {Pace::kBurst, 33}, {Pace::kAlone, 10},  {Pace::kBurst, 200}, {Pace::kAlone, 10},
    {Pace::kBurst, 2},  {Pace::kAlone, 10},  {Pace::kBurst, 100}, {Pace::kAlone, 10},
    {Pace::kIdle, 4}};

// The parameter: crypto workers per device (0: none).
class DeviceLonePackets : public TwoDevices, public ::testing::WithParamInterface<int> {
 protected:
  ThreadTrace ta, tb;

  void SetUp() override {
    crypto_workers = GetParam();
    trace_a = &ta;
    trace_b = &tb;
    Start();
    // The handshake and the session's confirmation, before anything is counted.
    ASSERT_TRUE(Deliver(a, b));
    ASSERT_TRUE(Deliver(b, a));
  }

  // Sends every phase from one node to the other; checks arrival, order and the trace.
  void Run(Node& from, Node& to, ThreadTrace& ft, ThreadTrace& tt) {
    const int read0 = ft.Count(TraceEvent::kReadFromTun), sent0 = ft.Count(TraceEvent::kSendTransport);
    const int recv0 = tt.Count(TraceEvent::kRecvTransport), dec0 = tt.Count(TraceEvent::kRecvDecrypted);
    std::vector<std::vector<uint8_t>> sent;
    auto next = [&] {
      const uint32_t seq = static_cast<uint32_t>(sent.size());
      auto p = Ipv4Packet(from.inner, to.inner, 8 + seq * 37 % 1200, static_cast<uint8_t>(seq));
      std::memcpy(&p[28], &seq, sizeof seq);
      sent.push_back(p);
      from.tun->Inject(std::move(p));
    };
    for (const Phase& ph : kPhases) {
      for (int i = 0; i < ph.packets; ++i) {
        if (ph.pace == Pace::kIdle) {
          ASSERT_TRUE(WaitFor([&] {
            return to.tun->PendingDelivered() == sent.size() && DeviceInternals::Idle(*a.dev) &&
                   DeviceInternals::Idle(*b.dev);
          })) << "packet " << sent.size() << " did not arrive";
          ft.Clear();
          tt.Clear();
          next();
          ASSERT_TRUE(WaitFor([&] { return to.tun->PendingDelivered() == sent.size(); }));
          // Read, sealed and sent by one thread; received, opened and written by one thread.
          EXPECT_TRUE(ft.OneThread({TraceEvent::kReadFromTun, TraceEvent::kSendTransport})) << sent.size();
          EXPECT_TRUE(tt.OneThread({TraceEvent::kRecvTransport, TraceEvent::kRecvDecrypted})) << sent.size();
        } else {
          if (ph.pace == Pace::kAlone) {
            ASSERT_TRUE(SpinUntil([&] { return from.tun->PendingInjected() == 0; }));
          }
          next();
        }
      }
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      auto got = to.tun->Take(kPatience);
      ASSERT_TRUE(got) << "packet " << i << " of " << sent.size() << " lost; " << Counters(from) << " / " << Counters(to);
      ASSERT_GE(got->size(), 32u);
      uint32_t seq;
      std::memcpy(&seq, got->data() + 28, sizeof seq);
      ASSERT_EQ(seq, i) << "out of order or twice";
      ASSERT_EQ(*got, sent[i]) << "packet " << i << " damaged";
    }
    EXPECT_EQ(to.tun->PendingDelivered(), 0u);
    const int n = static_cast<int>(sent.size());
    EXPECT_EQ(ft.Count(TraceEvent::kReadFromTun) - read0, n);
    EXPECT_EQ(ft.Count(TraceEvent::kSendTransport) - sent0, n);
    EXPECT_EQ(tt.Count(TraceEvent::kRecvTransport) - recv0, n);
    EXPECT_EQ(tt.Count(TraceEvent::kRecvDecrypted) - dec0, n);
    // Each side counts after its own step, so the sender's count may land a moment later.
    EXPECT_TRUE(WaitFor([&] {
      auto sender = from.dev->State().peers.at(0), receiver = to.dev->State().peers.at(0);
      return sender.tx_bytes == receiver.rx_bytes;
    }));
    const DeviceCounters& c = to.dev->counters();
    EXPECT_EQ(c.dropped_replay.load() + c.dropped_invalid.load() + c.dropped_source.load(), 0u);
  }
};

TEST_P(DeviceLonePackets, MixedWithBurstsArriveOnceAndInOrderFromA) { Run(a, b, ta, tb); }

TEST_P(DeviceLonePackets, MixedWithBurstsArriveOnceAndInOrderFromB) { Run(b, a, tb, ta); }

INSTANTIATE_TEST_SUITE_P(Workers, DeviceLonePackets, ::testing::Values(2, 0),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param ? "TwoWorkers" : "NoWorkers";
                         });

}  // namespace
}  // namespace veltrane::wg
