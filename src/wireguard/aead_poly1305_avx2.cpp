// Poly1305 for the AVX2 kernel: four blocks at once (aead_poly1305_lanes.h). Built with -mavx2.
#include "wireguard/aead_poly1305_lanes.h"

namespace veltrane::wg::aead {

void Poly1305BlocksAvx2(Poly1305State* st, const uint8_t* m, size_t nblocks) {
  // Below this the powers of r and the lane sums cost more than they save.
  constexpr size_t kMinVectorBlocks = 16;
  size_t vec = nblocks >= kMinVectorBlocks ? nblocks / 4 * 4 : 0;
  if (vec) PolyLanes<Poly4>(st, m, vec);
  Poly1305BlocksPortable(st, m + vec * kPolyBlockSize, nblocks - vec);
}

}  // namespace veltrane::wg::aead
