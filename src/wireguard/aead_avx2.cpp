// The AVX2 ChaCha20-Poly1305 kernel: ChaCha20 on 8 blocks at once in 256-bit registers (4 for
// short tails), Poly1305 on 4 blocks at once (aead_poly1305_avx2.cpp). Built with -mavx2.
#include "wireguard/aead_chacha_lanes.h"

namespace veltrane::wg::aead {
namespace {

bool Supported() {
  __builtin_cpu_init();  // safe to call early, before the library's own constructors ran
  return __builtin_cpu_supports("avx2");
}

void BulkXor(const uint32_t state[16], uint8_t* out, const uint8_t* in, size_t nbatches) {
  BulkXorLanes<Lanes8>(state, out, in, nbatches);
}

size_t Keystream(const uint32_t state[16], const uint32_t* counters, size_t n, uint8_t* ks) {
  size_t done = 0;
  while (done < n) {
    if (n - done > 4) {
      KeystreamLanes<Lanes8>(state, counters + done, ks + done * kBlockSize);
      done += 8;
    } else {
      KeystreamLanes<Lanes4>(state, counters + done, ks + done * kBlockSize);
      done += 4;
    }
  }
  return done;
}

}  // namespace

const AeadKernel kAvx2Kernel = {"avx2", Supported, 8, BulkXor, Keystream, Poly1305BlocksAvx2};

}  // namespace veltrane::wg::aead
