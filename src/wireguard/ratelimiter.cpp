#include "wireguard/ratelimiter.h"

#include <algorithm>
#include <cstring>

#include "wireguard/constants.h"

namespace veltrane::wg {
namespace {
constexpr int64_t kCost = 1'000'000'000 / kHandshakesPerSecondPerSource;  // ns per packet
constexpr int64_t kMaxTokens = kCost * kHandshakeBurstPerSource;
constexpr int64_t kSweepAfter = 1'000'000'000;
}  // namespace

size_t RateLimiter::KeyHash::operator()(const std::array<uint8_t, 9>& k) const noexcept {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : k) h = (h ^ b) * 1099511628211ull;
  return h;
}

bool RateLimiter::Allow(const IpAddr& source) {
  std::array<uint8_t, 9> key{};
  key[0] = source.family;
  std::memcpy(key.data() + 1, source.bytes.data(), source.family == 4 ? 4 : 8);
  int64_t now = clock_.Now().count();
  std::lock_guard lock(mu_);
  if (now - last_sweep_ > kSweepAfter) {
    // Buckets idle for a second are full again; forgetting them changes nothing.
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > kSweepAfter; });
    last_sweep_ = now;
  }
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // Full of sources seen within the last second: newcomers wait for the next sweep.
    if (buckets_.size() >= kMaxSources) return false;
    buckets_.emplace(key, Bucket{kMaxTokens - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  b.tokens = std::min(kMaxTokens, b.tokens + (now - b.last));
  b.last = now;
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

size_t RateLimiter::TrackedSources() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace veltrane::wg
