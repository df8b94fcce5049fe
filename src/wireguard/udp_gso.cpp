#include "wireguard/udp_gso.h"

namespace veltrane::wg {

void PlanGsoRuns(std::span<const std::span<const uint8_t>> datagrams, std::vector<GsoRun>* runs,
                 size_t max_segments, size_t max_bytes) {
  runs->clear();
  size_t i = 0;
  while (i < datagrams.size()) {
    GsoRun run{i, 1, datagrams[i].size(), datagrams[i].size()};
    ++i;
    // An empty datagram cannot set a segment size: it travels alone.
    if (run.segment > 0) {
      while (i < datagrams.size() && run.count < max_segments) {
        const size_t size = datagrams[i].size();
        if (size == 0 || size > run.segment || run.bytes + size > max_bytes) break;
        run.bytes += size;
        ++run.count;
        ++i;
        if (size < run.segment) break;  // a shorter datagram can only end a run
      }
    }
    runs->push_back(run);
  }
}

}  // namespace veltrane::wg
