// The probe port and the probe interval and size from the configuration.
#include "health/probe_settings.h"

#include <gtest/gtest.h>

#include "core/tunables.h"
#include "support/log_capture.h"

namespace veltrane::health {
namespace {

using testing_support::LogCapture;

// Zero and a refused value both end at port 3001; what tells them apart is the error line, which
// only the refused ones write.
TEST(UdpPingPortFromConfig, ZeroMeansDefaultAndNonPortsAreRefused) {
  struct Case {
    // Kept wide so that a number too large for a port reaches the range check whole; cut to 16
    // bits, 70001 would pass as 4465.
    std::int64_t configured;
    std::uint16_t port;
    bool refused;
  };
  const Case cases[] = {{0, 3001, false},      {1, 1, false},    {4000, 4000, false},
                        {65535, 65535, false}, {-1, 3001, true}, {65536, 3001, true},
                        {70001, 3001, true}};
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(UdpPingPortFromConfig(c.configured), c.port) << c.configured;
    EXPECT_EQ(log.contains("ERROR: ping_udp_port " + std::to_string(c.configured) +
                           " is not a port (1-65535)"),
              c.refused)
        << log.text();
  }
}

TEST(PingSet, IntervalAndSizeOnlyInRange) {
  // Interval and size are shared by the whole process, so the test remembers them here and puts
  // them back at its end.
  const auto interval = core::MonitorInterval();
  const int size = core::UdpPingSize();
  // Both bounds of the size are tried: 0 and 4097 change nothing, while 4096 further down is
  // taken.
  PingSetInterval(0);
  PingSetInterval(-3);
  PingSetSize(0);
  PingSetSize(4097);
  EXPECT_EQ(core::MonitorInterval(), interval);
  EXPECT_EQ(core::UdpPingSize(), size);
  PingSetInterval(5);
  PingSetSize(4096);
  EXPECT_EQ(core::MonitorInterval(), std::chrono::seconds(5));
  EXPECT_EQ(core::UdpPingSize(), 4096);
  // Reached even when a check above failed, since EXPECT does not leave the test; an ASSERT there
  // could leave 5 s and 4096 behind for later tests.
  core::SetMonitorInterval(interval);
  core::SetUdpPingSize(size);
}

}  // namespace
}  // namespace veltrane::health
