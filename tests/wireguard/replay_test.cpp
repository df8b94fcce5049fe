// The replay window against a naive model (a set of seen counters) on random inputs.
#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace veltrane::wg {
namespace {

struct NaiveWindow {
  std::set<uint64_t> seen;
  uint64_t max = 0;
  bool Accept(uint64_t c, uint64_t limit) {
    if (c >= limit) return false;
    if (c < max && max - c > kReplayWindowSize) return false;
    if (!seen.insert(c).second) return false;
    max = std::max(max, c);
    return true;
  }
};

TEST(ReplayWindow, MatchesNaiveModelOnRandomTraffic) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20; ++round) {
    ReplayWindow w;
    NaiveWindow model;
    uint64_t base = 0;
    const uint64_t limit = round % 2 ? 1'000'000 : kRejectAfterMessages;
    for (int i = 0; i < 20000; ++i) {
      // Mostly near the front, sometimes far behind, sometimes far ahead.
      uint64_t c;
      switch (rng() % 10) {
        case 0: c = base + rng() % (3 * kReplayWindowSize); break;
        case 1: c = base > 3 * kReplayWindowSize ? base - rng() % (3 * kReplayWindowSize) : rng() % 64; break;
        case 2: c = base + 64 * (rng() % 200); break;
        default: c = base > 100 ? base - 100 + rng() % 200 : rng() % 200; break;
      }
      base = std::max(base, c);
      ASSERT_EQ(w.Accept(c, limit), model.Accept(c, limit)) << "round " << round << " i " << i << " c " << c;
    }
  }
}

TEST(ReplayWindow, EdgesOfTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(0));
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(kReplayWindowSize + 10));
  EXPECT_TRUE(w.Accept(10));   // exactly the window size behind
  EXPECT_FALSE(w.Accept(9));   // one beyond
  EXPECT_FALSE(w.Accept(10));
  // A jump far ahead forgets everything behind the window.
  EXPECT_TRUE(w.Accept(1'000'000));
  EXPECT_FALSE(w.Accept(kReplayWindowSize + 10));
  EXPECT_TRUE(w.Accept(1'000'000 - kReplayWindowSize));
  EXPECT_FALSE(w.Accept(kRejectAfterMessages));
  w.Reset();
  EXPECT_TRUE(w.Accept(0));
}

}  // namespace
}  // namespace veltrane::wg
