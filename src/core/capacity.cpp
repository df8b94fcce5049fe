#include "core/capacity.h"

#include <sched.h>

#include <atomic>
#include <thread>

namespace veltrane::core {

namespace {
std::atomic<int> g_cpus{0};
std::atomic<std::uint64_t> g_mem_kb{0};
}  // namespace

int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

int numCpu() { return g_cpus.load(); }
std::uint64_t tunnelCapacity() { return static_cast<std::uint64_t>(g_cpus.load()) * kTunnelsPerCpu; }
std::uint64_t totalMemoryKB() { return g_mem_kb.load(); }

void SetCapacity(int cpus, std::uint64_t memTotalKB) {
  g_cpus.store(cpus);
  g_mem_kb.store(memTotalKB);
}

}  // namespace veltrane::core
