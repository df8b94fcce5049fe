#pragma once
// How often the host's health checks run and how long a warning must stand before it shows,
// from the daemon's environment (a systemd drop-in's Environment=, or a test's):
//
//   VELTRANE_HEALTH_INTERVAL=SECONDS   between two rounds of the host checks (default 60)
//   VELTRANE_WARNING_DELAY=SECONDS     replaces the delay of every warning (default: each its own)
//
// A value that is not a whole number from 1 to 86400 is ignored. Header only, so that any
// module that raises can read it without linking the health module.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace veltrane::health {

inline constexpr std::chrono::seconds kDefaultHealthInterval{60};

// SECONDS from the environment variable `name`, when set to 1..86400.
inline std::optional<std::chrono::seconds> SecondsFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  const std::string_view s(text);
  long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 86400) return std::nullopt;
  return std::chrono::seconds(v);
}

inline std::chrono::seconds HealthInterval() {
  return SecondsFromEnvironment("VELTRANE_HEALTH_INTERVAL").value_or(kDefaultHealthInterval);
}

// `standard`, the warning's own delay, unless VELTRANE_WARNING_DELAY replaces it.
inline std::chrono::milliseconds WarningDelay(std::chrono::milliseconds standard) {
  if (auto s = SecondsFromEnvironment("VELTRANE_WARNING_DELAY")) return *s;
  return standard;
}

}  // namespace veltrane::health
