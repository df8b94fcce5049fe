// Response-time bookkeeping and the summary line of every hundredth probe.
#include "health/ping_stats.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace veltrane::health {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;

// The steps of one case run on the same PeerData, so the expected values are running ones; a new
// case starts from a fresh record. In the last case MinRTT goes 0, 5, 0: the 5 ms answer fills the
// open minimum, and the 400 us answer, counted as 0 ms, then undercuts it, while the sum stays 5
// over three answers.
TEST(UpdateRTT, KeepsLatestSmallestLargestAndSum) {
  struct Step {
    std::chrono::nanoseconds rtt;
    std::int64_t rtt_ms, min, max, total, count;
  };
  // 7 ms then 3 ms; a sub-millisecond answer counts 0 ms and leaves MinRTT open ("none yet").
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"7 then 3", {{7ms, 7, 7, 7, 7, 1}, {3ms, 3, 3, 7, 10, 2}}},
      {"fraction dropped", {{7999us, 7, 7, 7, 7, 1}}},
      {"under 1 ms first", {{900us, 0, 0, 0, 0, 1}, {5ms, 5, 5, 5, 5, 2}, {400us, 0, 0, 5, 5, 3}}},
  };
  for (const auto& [name, steps] : cases) {
    tunnels::PeerData d;
    for (const Step& s : steps) {
      UpdateRTT(d, s.rtt);
      EXPECT_EQ(d.RTT, s.rtt_ms) << name;
      EXPECT_EQ(d.MinRTT, s.min) << name;
      EXPECT_EQ(d.MaxRTT, s.max) << name;
      EXPECT_EQ(d.TotalRTT, s.total) << name;
      EXPECT_EQ(d.PingSuccessCount, s.count) << name;
      EXPECT_EQ(d.PingFailedCount, 0) << name;
    }
  }
  tunnels::PeerData d;
  UpdateRTT(d, 7ms);
  UpdateRTT(d, 3ms);
  // The average is a whole-number division of the sum by the successes: (7 + 3) / 2 = 5.
  EXPECT_EQ(d.TotalRTT / d.PingSuccessCount, 5);
}

// Successes and failures are added before the hundred is tested: 60 + 39 = 99 and 60 + 40 + 1 =
// 101 write nothing, 100 and 200 do.
TEST(PingLog, SummaryOnEveryHundredthCountedProbe) {
  struct Case {
    std::int64_t success, failed;
    bool udp;
    std::string line;  // "" when nothing is written
  };
  const Case cases[] = {
      {60, 39, false, ""},
      {60, 40, false,
       "INFO: Ping to db 100.64.0.9 - Success:60 Failed:40 RTT(min/avg/max):2/5/9 msecs"},
      {61, 40, false, ""},
      {100, 100, true,
       "INFO: UdpPing to db 100.64.0.9 - Success:100 Failed:100 RTT(min/avg/max):2/3/9 msecs"},
      {0, 100, false,
       "INFO: Ping to db 100.64.0.9 - Success:0 Failed:100 RTT(min/avg/max):2/0/9 msecs"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    tunnels::PeerData d;
    d.Name = "db";
    d.VirtualIP = "100.64.0.9";
    d.PingSuccessCount = c.success;
    d.PingFailedCount = c.failed;
    d.MinRTT = 2;
    d.MaxRTT = 9;
    // The sum is set so that the averages differ: 60 * 5 / 60 = 5, and for UDP (500 - 200) / 100 =
    // 3. With no success the sum is 0 and the line must show 0 instead of dividing by zero.
    d.TotalRTT = c.success * 5 - (c.udp ? 200 : 0);
    PingLog(d, c.udp);
    if (c.line.empty()) {
      EXPECT_EQ(log.text(), "") << c.success << "/" << c.failed;
    } else {
      EXPECT_TRUE(log.contains(c.line + "\n")) << log.text();
    }
  }
}

}  // namespace
}  // namespace veltrane::health
