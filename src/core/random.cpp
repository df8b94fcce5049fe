#include "core/random.h"

#include <sys/random.h>

#include <chrono>
#include <mutex>
#include <random>

namespace veltrane::core {

namespace {
std::mutex g_mu;  // guards g_gen
std::mt19937_64 g_gen{0};
}  // namespace

void SeedRandom(std::int64_t seed) {
  std::lock_guard lk(g_mu);
  g_gen.seed(static_cast<std::uint64_t>(seed));
}

void randSeed() {
  unsigned char b[8] = {};
  std::int64_t seed = 0;
  if (getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
    std::uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = (u << 8) | b[i];
    seed = static_cast<std::int64_t>(u);
  } else {
    seed = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  SeedRandom(seed);
}

std::int64_t RandInt63() {
  std::lock_guard lk(g_mu);
  return static_cast<std::int64_t>(g_gen() >> 1);
}

std::int64_t RandIntn(std::int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lk(g_mu);
  std::uniform_int_distribution<std::int64_t> d(0, n - 1);
  return d(g_gen);
}

std::string NewMessageId() { return "MSG-" + std::to_string(RandInt63()); }

}  // namespace veltrane::core
