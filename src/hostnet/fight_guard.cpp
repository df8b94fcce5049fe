/*
 * Keeps the recent removal times of each item by name and turns every new removal into a verdict:
 * Removed counts towards the limit and marks the item given up on reaching it, and Holds lifts
 * that mark.
 */
#include "hostnet/fight_guard.h"

namespace veltrane::hostnet {

FightGuard::Verdict FightGuard::Removed(const std::string& item, Clock::time_point now) {
  History& h = items_[item];
  if (h.givenUp) return Verdict::kGivenUp;
  while (!h.removals.empty() && now - h.removals.front() >= window_) h.removals.pop_front();
  h.removals.push_back(now);
  // With a limit of 3, two removals inside the window give kRestore and the third gives kGiveUp.
  if (static_cast<int>(h.removals.size()) >= limit_) {
    h.givenUp = true;
    h.removals.clear();
    return Verdict::kGiveUp;
  }
  return Verdict::kRestore;
}

bool FightGuard::Holds(const std::string& item) {
  auto it = items_.find(item);
  if (it == items_.end()) return false;
  const bool was = it->second.givenUp;
  // Removals long past say nothing about a fight; only a given-up item is worth keeping.
  if (was || it->second.removals.empty()) items_.erase(it);
  return was;
}

bool FightGuard::GivenUp(const std::string& item) const {
  auto it = items_.find(item);
  return it != items_.end() && it->second.givenUp;
}

}  // namespace veltrane::hostnet
