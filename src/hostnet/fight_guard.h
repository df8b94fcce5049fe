#pragma once
// Tells a removal that is worth repairing from a fight with another program: when the same
// item has been found removed `limit` times within `window`, the node stops putting it back
// (restoring it again would only feed the other program's loop) until the item is seen in
// place again.
//
// Not thread-safe: the host state keeper's task is its only user.
#include <chrono>
#include <deque>
#include <map>
#include <string>

namespace veltrane::hostnet {

class FightGuard {
 public:
  using Clock = std::chrono::steady_clock;

  FightGuard(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

  enum class Verdict {
    kRestore,  // put it back
    kGiveUp,   // this removal is the limit's: stop now (say so once)
    kGivenUp,  // already given up: leave it
  };
  // One more removal of the item, found at now.
  Verdict Removed(const std::string& item, Clock::time_point now);
  // The item was found in place. Returns whether it had been given up (it holds again).
  bool Holds(const std::string& item);

  bool GivenUp(const std::string& item) const;
  int limit() const { return limit_; }
  std::chrono::seconds window() const { return window_; }

 private:
  struct History {
    std::deque<Clock::time_point> removals;  // within the window, oldest first
    bool givenUp = false;
  };
  const int limit_;
  const std::chrono::seconds window_;
  std::map<std::string, History> items_;
};

}  // namespace veltrane::hostnet
