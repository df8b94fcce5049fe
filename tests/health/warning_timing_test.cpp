// The health timings an operator sets in the daemon's environment: only whole seconds from 1 to
// a day count; anything else leaves the defaults.
#include "health/warning_timing.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltrane::health {
namespace {

using namespace std::chrono_literals;

TEST(WarningTiming, OnlySensibleSecondsReplaceTheDefaults) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::seconds interval;
    std::chrono::milliseconds delay;  // of a warning whose own delay is 30 s
  } cases[] = {
      {nullptr, 60s, 30s}, {"2", 2s, 2s},      {"86400", 86400s, 86400s}, {"0", 60s, 30s},
      {"-5", 60s, 30s},    {"86401", 60s, 30s}, {"5s", 60s, 30s},         {"", 60s, 30s},
      {" 5", 60s, 30s},    {"99999999999999999999", 60s, 30s},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("VELTRANE_HEALTH_INTERVAL", c.value, 1);
      ::setenv("VELTRANE_WARNING_DELAY", c.value, 1);
    } else {
      ::unsetenv("VELTRANE_HEALTH_INTERVAL");
      ::unsetenv("VELTRANE_WARNING_DELAY");
    }
    const std::string what = c.value ? c.value : "(unset)";
    EXPECT_EQ(HealthInterval(), c.interval) << what;
    EXPECT_EQ(WarningDelay(30s), c.delay) << what;
  }
  ::unsetenv("VELTRANE_HEALTH_INTERVAL");
  ::unsetenv("VELTRANE_WARNING_DELAY");
}

}  // namespace
}  // namespace veltrane::health
