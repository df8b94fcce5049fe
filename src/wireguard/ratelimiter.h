#pragma once
// Token bucket per source address for handshake messages while the device is under load.
// IPv4 sources count per address, IPv6 sources per /64. The table holds at most kMaxSources;
// when it is full of sources active within the last second, a new source is refused, so a flood
// of spoofed addresses costs bounded memory and cannot crowd out the buckets already kept.
// Thread-safe.
#include <array>
#include <mutex>
#include <unordered_map>

#include "wireguard/clock.h"
#include "wireguard/netaddr.h"

namespace veltrane::wg {

class RateLimiter {
 public:
  static constexpr size_t kMaxSources = 8192;

  explicit RateLimiter(const Clock& clock) : clock_(clock) {}
  bool Allow(const IpAddr& source);
  size_t TrackedSources() const;

 private:
  struct Bucket {
    int64_t tokens;
    int64_t last;
  };
  struct KeyHash {
    size_t operator()(const std::array<uint8_t, 9>& k) const noexcept;
  };
  const Clock& clock_;
  mutable std::mutex mu_;  // guards buckets_ and last_sweep_
  std::unordered_map<std::array<uint8_t, 9>, Bucket, KeyHash> buckets_;
  int64_t last_sweep_ = 0;
};

}  // namespace veltrane::wg
