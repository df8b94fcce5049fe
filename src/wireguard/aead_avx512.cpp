// The AVX-512 ChaCha20-Poly1305 kernel: ChaCha20 on 16 blocks at once in 512-bit registers,
// with a 4-block step (AVX-512VL rotates) for short messages; Poly1305 on 8 blocks at once,
// 4 for shorter runs. Built with -mavx512f -mavx512vl.
#include "wireguard/aead_chacha_lanes.h"
#include "wireguard/aead_poly1305_lanes.h"

namespace veltrane::wg::aead {
namespace {

bool Supported() {
  __builtin_cpu_init();  // safe to call early, before the library's own constructors ran
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx2");
}

void BulkXor(const uint32_t state[16], uint8_t* out, const uint8_t* in, size_t nbatches) {
  BulkXorLanes<Lanes16>(state, out, in, nbatches);
}

size_t Keystream(const uint32_t state[16], const uint32_t* counters, size_t n, uint8_t* ks) {
  size_t done = 0;
  while (done < n) {
    // On this kernel's CPUs a 512-bit pass costs about what a 256-bit one does, so anything
    // over four blocks takes the widest.
    if (n - done > 4) {
      KeystreamLanes<Lanes16>(state, counters + done, ks + done * kBlockSize);
      done += 16;
    } else {
      KeystreamLanes<Lanes4>(state, counters + done, ks + done * kBlockSize);
      done += 4;
    }
  }
  return done;
}

}  // namespace

void Poly1305BlocksAvx512(Poly1305State* st, const uint8_t* m, size_t nblocks) {
  // Each width pays for its powers of r and lane sums; below these runs it does not gain.
  constexpr size_t kMin8 = 32, kMin4 = 16;
  size_t vec = nblocks >= kMin8 ? nblocks / 8 * 8 : 0;
  if (vec) PolyLanes<Poly8>(st, m, vec);
  size_t vec4 = nblocks - vec >= kMin4 ? (nblocks - vec) / 4 * 4 : 0;
  if (vec4) PolyLanes<Poly4>(st, m + vec * kPolyBlockSize, vec4);
  vec += vec4;
  Poly1305BlocksPortable(st, m + vec * kPolyBlockSize, nblocks - vec);
}

const AeadKernel kAvx512Kernel = {"avx512", Supported, 16, BulkXor, Keystream, Poly1305BlocksAvx512};

}  // namespace veltrane::wg::aead
