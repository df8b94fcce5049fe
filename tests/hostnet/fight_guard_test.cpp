// Fight detection: when the same host item keeps being removed, the keeper stops putting it
// back after the limit and starts again only once the item holds.
#include "hostnet/fight_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane::hostnet {
namespace {

using namespace std::chrono_literals;
using V = FightGuard::Verdict;

struct Case {
  const char* name;
  std::vector<int> removedAtSeconds;  // removals of one item
  std::vector<V> verdicts;
};

TEST(FightGuard, VerdictsForRemovalSequences) {
  const std::vector<Case> cases = {
      {"a few removals are repaired", {0, 1, 2}, {V::kRestore, V::kRestore, V::kRestore}},
      {"the limit's removal within the window gives up, once",
       {0, 1, 2, 3, 4, 5},
       {V::kRestore, V::kRestore, V::kRestore, V::kRestore, V::kGiveUp, V::kGivenUp}},
      {"removals spread wider than the window are no fight",
       {0, 20, 40, 60, 80, 100, 120},
       {V::kRestore, V::kRestore, V::kRestore, V::kRestore, V::kRestore, V::kRestore, V::kRestore}},
      {"the window slides: old removals stop counting",
       {0, 1, 2, 3, 61, 62, 63},
       {V::kRestore, V::kRestore, V::kRestore, V::kRestore, V::kRestore, V::kRestore, V::kRestore}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FightGuard guard(5, 60s);
    const auto start = FightGuard::Clock::time_point{} + 1000s;
    for (std::size_t i = 0; i < c.removedAtSeconds.size(); ++i) {
      // Between removals the item is found restored, as the keeper sees it.
      if (i > 0 && !guard.GivenUp("route a")) EXPECT_FALSE(guard.Holds("route a"));
      EXPECT_EQ(guard.Removed("route a", start + std::chrono::seconds(c.removedAtSeconds[i])), c.verdicts[i])
          << "removal " << i;
    }
  }
}

TEST(FightGuard, ItemsAreCountedApartAndAGivenUpItemComesBackOnceItHolds) {
  FightGuard guard(3, 60s);
  const auto t = FightGuard::Clock::time_point{} + 1000s;
  EXPECT_EQ(guard.Removed("route a", t), V::kRestore);
  EXPECT_EQ(guard.Removed("route b", t), V::kRestore);
  EXPECT_EQ(guard.Removed("route a", t + 1s), V::kRestore);
  EXPECT_EQ(guard.Removed("route a", t + 2s), V::kGiveUp);
  EXPECT_EQ(guard.Removed("route b", t + 2s), V::kRestore);  // b's own count
  EXPECT_EQ(guard.Removed("route a", t + 3s), V::kGivenUp);

  EXPECT_TRUE(guard.Holds("route a"));   // put back by someone: it holds again
  EXPECT_FALSE(guard.Holds("route a"));  // said once
  EXPECT_EQ(guard.Removed("route a", t + 4s), V::kRestore);  // a fresh count
}

}  // namespace
}  // namespace veltrane::hostnet
