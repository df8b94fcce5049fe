#include "util/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <thread>

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// Retries try_send until a receiver is blocked on the hand-over queue (bounded wait).
template <class T>
bool TrySendWhenReceiverWaits(Chan<T>& ch, T v) {
  auto give_up = Clock::now() + 10s;
  while (Clock::now() < give_up) {
    if (ch.try_send(v)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Chan, HandOverSenderWaitsForTheReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "send returned before anybody received";
  EXPECT_EQ(ch.recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, HandOverTrySendNeedsABlockedReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.try_send(1)) << "nobody receives: the item must not be parked";
  EXPECT_FALSE(ch.try_recv().has_value());

  std::optional<int> got;
  std::jthread receiver([&] { got = ch.recv(); });
  ASSERT_TRUE(TrySendWhenReceiverWaits(ch, 2));
  receiver.join();
  EXPECT_EQ(got, 2);
  // One blocked receiver takes one item: a second try_send finds nobody.
  EXPECT_FALSE(ch.try_send(3));
}

TEST(Chan, TimedOutHandOverIsNotDeliveredLater) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.send_for(5, 20ms));
  EXPECT_FALSE(ch.try_recv().has_value());
  EXPECT_FALSE(ch.recv_for(20ms).has_value());
}

TEST(Chan, BoundedQueueKeepsOrderAndRefusesWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_FALSE(ch.send_for(3, 10ms));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_TRUE(ch.try_send(4));
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 4);
  EXPECT_FALSE(ch.recv_for(10ms).has_value());
}

TEST(Chan, BlockedSenderOfAFullQueueProceedsWhenRoomAppears) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  std::jthread sender([&] { EXPECT_TRUE(ch.send(2)); });
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv_for(10s), 2);
}

TEST(Chan, CloseDrainsThenEndsAndReleasesWaiters) {
  Chan<int> ch(3);
  ch.send(1);
  ch.send(2);
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.recv(), 1);
  bool closed = true;
  EXPECT_EQ(ch.try_recv(&closed), 2);
  EXPECT_FALSE(closed);
  EXPECT_FALSE(ch.recv().has_value());
  EXPECT_FALSE(ch.try_recv(&closed).has_value());
  EXPECT_TRUE(closed);

  Chan<int> handover(0);
  std::optional<int> got = 99;
  std::jthread receiver([&] { got = handover.recv(); });
  Chan<int> handover2(0);
  bool send_result = true;
  std::jthread sender([&] { send_result = handover2.send(5); });
  std::this_thread::sleep_for(20ms);
  handover.close();
  handover2.close();
  receiver.join();
  sender.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(send_result);
}

TEST(Chan, RecvDeadlineReturnsEmpty) {
  Chan<int> ch(1);
  auto start = Clock::now();
  EXPECT_FALSE(ch.recv_for(30ms).has_value());
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Select, TakesWhatIsReadyAndTimesOut) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  std::string seen;
  auto run = [&] {
    Select sel;
    sel.on(a, [&](std::optional<int> v) { seen = v ? "a" + std::to_string(*v) : "a-closed"; })
        .on(b, [&](std::optional<std::string> v) { seen = v ? "b" + *v : "b-closed"; });
    return sel.wait_for(20ms);
  };
  EXPECT_FALSE(run());
  EXPECT_EQ(seen, "");
  b.send("x");
  EXPECT_TRUE(run());
  EXPECT_EQ(seen, "bx");
  a.close();
  EXPECT_TRUE(run());
  EXPECT_EQ(seen, "a-closed");
}

TEST(Select, WakesForALaterItemAndTakesFromBlockedHandOverSenders) {
  Chan<int> a(0), b(0);
  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(b.send(42));  // returns only once the select took it
  });
  int got = 0;
  Select sel;
  sel.on(a, [&](std::optional<int>) { got = -1; }).on(b, [&](std::optional<int> v) { got = v.value_or(-2); });
  EXPECT_TRUE(sel.wait_for(10s));
  EXPECT_EQ(got, 42);
}

TEST(Select, DoesNotStarveABusyNeighbour) {
  Chan<int> a(100), b(100);
  for (int i = 0; i < 10; ++i) {
    a.send(i);
    b.send(i);
  }
  int from_a = 0, from_b = 0;
  Select sel;
  sel.on(a, [&](std::optional<int>) { ++from_a; }).on(b, [&](std::optional<int>) { ++from_b; });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sel.wait_for(1s));
  EXPECT_EQ(from_a, 5);
  EXPECT_EQ(from_b, 5);
}

// Many producers and consumers: every item arrives exactly once, whatever the capacity.
TEST(Chan, ConcurrentProducersAndConsumersLoseNothing) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{16}}) {
    Chan<int> ch(capacity);
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
    std::mutex mu;  // guards seen
    std::multiset<int> seen;
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        std::vector<int> mine;
        // Consumer 0 receives with deadlines, the others block.
        for (;;) {
          auto v = c == 0 ? ch.recv_for(5ms) : ch.recv();
          if (v) {
            mine.push_back(*v);
          } else if (c != 0 || ch.closed()) {
            break;
          }
        }
        std::lock_guard lk(mu);
        seen.insert(mine.begin(), mine.end());
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i));
        });
      }
    }
    ch.close();
    consumers.clear();
    ASSERT_EQ(seen.size(), std::size_t{kProducers * kPerProducer}) << "capacity " << capacity;
    int expect = 0;
    for (int v : seen) ASSERT_EQ(v, expect++) << "capacity " << capacity;
  }
}

TEST(Select, ConcurrentSendersOnSeveralHandOversAllArrive) {
  Chan<int> a(0), b(0), c(0);
  constexpr int kEach = 1000;
  std::vector<std::jthread> senders;
  for (Chan<int>* ch : {&a, &b, &c}) {
    senders.emplace_back([ch] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch->send(1));
    });
  }
  int total = 0;
  Select sel;
  auto add = [&](std::optional<int> v) { total += v.value_or(0); };
  sel.on(a, add).on(b, add).on(c, add);
  while (total < 3 * kEach) ASSERT_TRUE(sel.wait_for(10s));
  EXPECT_EQ(total, 3 * kEach);
}

}  // namespace
}  // namespace veltrane

namespace veltrane {
namespace {

using namespace std::chrono_literals;

TEST(Select, BlockedSelectTakesANonBlockingHandOver) {
  Chan<bool> ready(0);
  Chan<int> other(0);
  std::optional<bool> got;
  std::jthread waiter([&] {
    Select sel;
    sel.on(ready, [&](std::optional<bool> v) { got = v; }).on(other, [](std::optional<int>) {});
    EXPECT_TRUE(sel.wait_for(10s));
  });
  auto give_up = Clock::now() + 10s;
  bool sent = false;
  while (!sent && Clock::now() < give_up) {
    sent = ready.try_send(true);
    if (!sent) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(sent);
  waiter.join();
  EXPECT_EQ(got, true);
  EXPECT_FALSE(ready.try_send(true)) << "the Select has gone: nobody receives";
  EXPECT_FALSE(ready.try_recv().has_value()) << "nothing was left parked";
}

// A non-blocking sender on one hand-over channel and blocking senders on another race for one
// Select: every item that try_send reports as sent is received by the Select it was promised
// to, none is left parked in the channel.
TEST(Select, NonBlockingHandOversAreNeverStranded) {
  Chan<int> a(0), b(0);
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::jthread try_sender([&] {
    while (!stop) {
      if (a.try_send(1)) ++sent;
    }
  });
  std::vector<std::jthread> blocking;
  for (int i = 0; i < 2; ++i) {
    blocking.emplace_back([&] {
      while (b.send(0)) {
      }
    });
  }
  int received = 0;
  Select sel;
  auto add = [&](std::optional<int> v) { received += v.value_or(0); };
  sel.on(a, add).on(b, add);
  int leftover = 0;
  auto until = Clock::now() + 300ms;
  while (Clock::now() < until) {
    sel.wait_for(5ms);
    // No Select waits now, so whatever sits in `a` was parked for one that went elsewhere.
    while (auto v = a.try_recv()) leftover += *v;
  }
  stop = true;
  try_sender.join();
  b.close();
  blocking.clear();
  while (auto v = a.try_recv()) leftover += *v;
  EXPECT_GT(received, 0);
  EXPECT_EQ(leftover, 0) << "an item was parked for a Select that took another one";
  EXPECT_EQ(received + leftover, sent.load());
}

}  // namespace
}  // namespace veltrane
