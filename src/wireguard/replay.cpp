#include "wireguard/replay.h"

namespace veltrane::wg {

bool ReplayWindow::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter >> 6;
  if (counter > last_) {
    uint64_t current = last_ >> 6;
    uint64_t advance = block - current;
    if (advance > kReplayBlocks) advance = kReplayBlocks;
    for (uint64_t i = 1; i <= advance; ++i) blocks_[(current + i) % kReplayBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kReplayWindowSize) {
    return false;
  }
  uint64_t& b = blocks_[block % kReplayBlocks];
  uint64_t bit = uint64_t{1} << (counter & 63);
  if (b & bit) return false;
  b |= bit;
  return true;
}

void ReplayWindow::Reset() {
  last_ = 0;
  blocks_.fill(0);
}

}  // namespace veltrane::wg
