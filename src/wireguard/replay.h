#pragma once
// Sliding window of received counters (RFC 6479): a ring of 64-bit blocks, so advancing
// the window clears whole blocks instead of shifting bits. Not thread-safe: the receive path
// checks counters of one keypair in order, one batch at a time.
#include <array>
#include <cstdint>

#include "wireguard/constants.h"

namespace veltrane::wg {

class ReplayWindow {
 public:
  // Accepts a counter seen for the first time, inside the window and below limit, and
  // records it. Call only after the packet has been authenticated.
  bool Accept(uint64_t counter, uint64_t limit = kRejectAfterMessages);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kReplayBlocks> blocks_{};
};

}  // namespace veltrane::wg
