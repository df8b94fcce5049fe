/*
 * Checks how memory and CPU figures are worked out from files in the format of Linux's
 * /proc/meminfo and /proc/stat. Most cases write such files to a temporary directory and point a
 * sampler at them. The sampler keeps its previous CPU counters, so the order of Sample calls
 * matters: each result covers the time since the last readable one. The final test reads the real
 * system.
 */
#include "health/os_stats.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace veltrane::health {
namespace {

using testing_support::TempDir;

// The cpu0 row holds unrelated numbers, so a sampler that read it instead of the aggregate first
// row would give wrong shares.
std::string StatLine(std::uint64_t user, std::uint64_t nice, std::uint64_t system, std::uint64_t idle,
                     std::uint64_t iowait, std::uint64_t guest) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  return "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " + std::to_string(system) + " " +
         std::to_string(idle) + " " + std::to_string(iowait) + " 0 0 0 " + std::to_string(guest) +
         " 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n";
}

TEST(OSStats, MemoryFromMeminfo) {
  TempDir dir;
  // Without a MemAvailable row the figure is the sum of free, buffers and cached: 1000 + 10 + 20 =
  // 1030.
  struct Case {
    std::string meminfo;
    std::uint64_t total, avail;
  } cases[] = {
      {"MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:   9000 kB\nBuffers: 10 kB\nCached: 20 kB\n", 16000, 9000},
      {"MemTotal:       16000 kB\nMemFree:  1000 kB\nBuffers: 10 kB\nCached: 20 kB\n", 16000, 1030},
  };
  for (const auto& c : cases) {
    OSStatsSampler s(dir.write("meminfo", c.meminfo), dir.file("no-stat"));
    OSStats st = s.Sample();
    EXPECT_EQ(st.MemTotalKB, c.total);
    EXPECT_EQ(st.MemAvailKB, c.avail);
  }
  OSStatsSampler missing(dir.file("none"), dir.file("none"));
  OSStats z = missing.Sample();
  EXPECT_EQ(z.MemTotalKB + z.MemAvailKB + z.CPUIdlePercent, 0u);
}

TEST(OSStats, CpuSharesCoverTheTimeSinceThePreviousSample) {
  TempDir dir;
  std::string stat = dir.file("stat");
  OSStatsSampler s(dir.write("meminfo", "MemTotal: 1 kB\n"), stat);

  // The total is 100 + 100 + 800 = 1000, so idle is 80%. Adding the 50 of guest time again would
  // make it 1050 and idle 76%.
  dir.write("stat", StatLine(100, 0, 100, 800, 0, 50));
  OSStats first = s.Sample();  // against an empty previous sample: everything since boot
  EXPECT_EQ(first.CPUIdlePercent, 80u);

  // +30 user, +10 nice, +20 system, +30 idle, +10 iowait = +100; guest time is inside user.
  dir.write("stat", StatLine(130, 10, 120, 830, 10, 70));
  OSStats second = s.Sample();
  // Nice time is not added to user, nor iowait to idle; otherwise both would read 40.
  EXPECT_EQ(second.CPUUserPercent, 30u);
  EXPECT_EQ(second.CPUSystemPercent, 20u);
  EXPECT_EQ(second.CPUIdlePercent, 30u);

  OSStats same = s.Sample();  // no CPU time passed
  EXPECT_EQ(same.CPUUserPercent + same.CPUSystemPercent + same.CPUIdlePercent, 0u);

  // An unreadable file leaves the previous sample in place.
  std::remove(stat.c_str());
  EXPECT_EQ(s.Sample().CPUIdlePercent, 0u);
  dir.write("stat", StatLine(130, 10, 120, 930, 10, 70));
  // Idle rose by 100 and nothing else did, giving 100%. Had the failed read cleared the previous
  // sample, the share would be 930 of 1200.
  EXPECT_EQ(s.Sample().CPUIdlePercent, 100u);
}

TEST(OSStats, RealProcFilesGiveFigures) {
  GetOSStats();
  OSStats st = GetOSStats();
  EXPECT_GT(st.MemTotalKB, 0u);
  EXPECT_GT(st.MemAvailKB, 0u);
  // The sum may stay below 100, since nice and iowait belong to none of the three figures.
  EXPECT_LE(st.CPUUserPercent + st.CPUSystemPercent + st.CPUIdlePercent, 100u);
}

}  // namespace
}  // namespace veltrane::health
