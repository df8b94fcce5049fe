#pragma once
// What the node offers: processors, tunnels (1024 per processor) and total memory.
// Measured once at start-up (calcCapacity of the main driver); read by login and statistics.
#include <cstdint>

namespace veltrane::core {

inline constexpr std::uint64_t kTunnelsPerCpu = 1024;

// Processors this process may run on (its CPU affinity), at least 1.
int UsableCpuCount();

int numCpu();
std::uint64_t tunnelCapacity();
std::uint64_t totalMemoryKB();
// Records the measured figures: tunnel capacity becomes cpus * 1024.
void SetCapacity(int cpus, std::uint64_t memTotalKB);

}  // namespace veltrane::core
