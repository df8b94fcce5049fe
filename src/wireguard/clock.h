#pragma once
// Time sources. Everything in the data plane reads time through a Clock, so tests can drive
// rekeys and timer expiries without sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace veltrane::wg {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time; only differences matter. Thread-safe.
  virtual std::chrono::nanoseconds Now() const = 0;
  // Wall-clock time since the Unix epoch (handshake timestamps, last handshake time). Thread-safe.
  virtual std::chrono::nanoseconds Wall() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds Now() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  std::chrono::nanoseconds Wall() const override {
    return std::chrono::system_clock::now().time_since_epoch();
  }
  static SystemClock& Instance() {
    static SystemClock clock;
    return clock;
  }
};

// A clock that moves only when told to; both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds start = std::chrono::hours(1000),
                       std::chrono::nanoseconds wall = std::chrono::seconds(1700000000))
      : now_(start.count()), wall_offset_((wall - start).count()) {}
  std::chrono::nanoseconds Now() const override { return std::chrono::nanoseconds(now_.load()); }
  std::chrono::nanoseconds Wall() const override {
    return std::chrono::nanoseconds(now_.load() + wall_offset_);
  }
  void Advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> now_;
  int64_t wall_offset_;
};

}  // namespace veltrane::wg
