#include "health/os_stats.h"

#include <fstream>
#include <sstream>

namespace veltrane::health {

namespace {

// MemTotal and MemAvailable (or MemFree + Buffers + Cached on kernels without it), in KiB.
bool ReadMemInfo(const std::string& path, OSStats& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::uint64_t total = 0, avail = 0, free = 0, buffers = 0, cached = 0;
  bool has_avail = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    std::uint64_t value = 0;
    if (!(ls >> key >> value)) continue;
    if (key == "MemTotal:") total = value;
    else if (key == "MemAvailable:") {
      avail = value;
      has_avail = true;
    } else if (key == "MemFree:") free = value;
    else if (key == "Buffers:") buffers = value;
    else if (key == "Cached:") cached = value;
  }
  out.MemTotalKB = total;
  out.MemAvailKB = has_avail ? avail : free + buffers + cached;
  return true;
}

}  // namespace

OSStats OSStatsSampler::Sample() {
  OSStats out;
  ReadMemInfo(meminfo_, out);

  std::ifstream in(stat_);
  std::string line;
  if (!in || !std::getline(in, line)) return out;
  std::istringstream ls(line);
  std::string cpu;
  // user nice system idle iowait irq softirq steal; guest and guest_nice are already counted
  // in user and nice.
  std::uint64_t f[8] = {};
  ls >> cpu;
  if (cpu != "cpu") return out;
  for (auto& v : f) {
    if (!(ls >> v)) break;
  }
  CpuSample now;
  now.user = f[0];
  now.system = f[2];
  now.idle = f[3];
  for (auto v : f) now.total += v;

  std::lock_guard lk(mu_);
  if (now.total > prev_.total) {
    std::uint64_t span = now.total - prev_.total;
    auto share = [&](std::uint64_t cur, std::uint64_t old) { return cur >= old ? 100 * (cur - old) / span : 0; };
    out.CPUUserPercent = share(now.user, prev_.user);
    out.CPUSystemPercent = share(now.system, prev_.system);
    out.CPUIdlePercent = share(now.idle, prev_.idle);
  }
  prev_ = now;
  return out;
}

OSStats GetOSStats() {
  static OSStatsSampler sampler;
  return sampler.Sample();
}

}  // namespace veltrane::health
