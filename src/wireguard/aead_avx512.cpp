// The AVX-512 ChaCha20-Poly1305 kernel: ChaCha20 on 16 blocks at once in 512-bit registers,
// with 8- and 4-block steps (AVX-512VL rotates) for short tails; Poly1305 shared with the AVX2
// kernel. Built with -mavx512f -mavx512vl.
#include "wireguard/aead_chacha_lanes.h"

namespace veltrane::wg::aead {
namespace {

bool Supported() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx2");
}

void BulkXor(const uint32_t state[16], uint8_t* out, const uint8_t* in, size_t nbatches) {
  BulkXorLanes<Lanes16>(state, out, in, nbatches);
}

size_t Keystream(const uint32_t state[16], const uint32_t* counters, size_t n, uint8_t* ks) {
  size_t done = 0;
  while (done < n) {
    if (n - done > 8) {
      KeystreamLanes<Lanes16>(state, counters + done, ks + done * kBlockSize);
      done += 16;
    } else if (n - done > 4) {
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

const AeadKernel kAvx512Kernel = {"avx512", Supported, 16, BulkXor, Keystream, Poly1305BlocksAvx2};

}  // namespace veltrane::wg::aead
