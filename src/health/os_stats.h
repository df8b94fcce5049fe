#pragma once
// Host figures from the proc file system: memory in KiB and CPU shares since the last sample.
#include <cstdint>
#include <mutex>
#include <string>

namespace veltrane::health {

struct OSStats {
  std::uint64_t MemTotalKB = 0;
  std::uint64_t MemAvailKB = 0;
  std::uint64_t CPUUserPercent = 0;
  std::uint64_t CPUSystemPercent = 0;
  std::uint64_t CPUIdlePercent = 0;
};

// Reads memory and CPU figures; the CPU shares cover the time since the previous sample of the
// same sampler (0 on the first call and whenever no CPU time passed).
class OSStatsSampler {
 public:
  explicit OSStatsSampler(std::string meminfo = "/proc/meminfo", std::string stat = "/proc/stat")
      : meminfo_(std::move(meminfo)), stat_(std::move(stat)) {}
  OSStats Sample();

 private:
  struct CpuSample {
    std::uint64_t user = 0, system = 0, idle = 0, total = 0;
  };
  const std::string meminfo_, stat_;
  std::mutex mu_;  // guards prev_
  CpuSample prev_;
};

// The process-wide sample on /proc: the first call (at start-up) takes the first CPU sample.
OSStats GetOSStats();

}  // namespace veltrane::health
