#pragma once
// The process-wide pseudo-random generator (message ids, retry jitter), seeded once from the
// system's cryptographic source.
#include <cstdint>
#include <string>

namespace veltrane::core {

// Seeds the generator with 8 bytes of the system's random source read as a little-endian
// signed 64-bit integer. Falls back to the clock if the source cannot be read.
void randSeed();
// Seeds the generator with a given value (tests).
void SeedRandom(std::int64_t seed);

// A non-negative 63-bit number.
std::int64_t RandInt63();
// A number in [0, n); 0 when n <= 0.
std::int64_t RandIntn(std::int64_t n);

// "MSG-<63-bit number>", a fresh message id.
std::string NewMessageId();

}  // namespace veltrane::core
