// The portable ChaCha20-Poly1305 kernel: one ChaCha20 block at a time, Poly1305 in radix
// 2^64 with 128-bit products. Every CPU runs it; the SIMD kernels reuse its Poly1305 set-up,
// finish and short-message path.
#include <bit>
#include <cstring>

#include "wireguard/aead_kernels.h"
#include "wireguard/crypto.h"

namespace veltrane::wg::aead {
namespace {

static_assert(std::endian::native == std::endian::little, "the loads below assume little-endian");

using u128 = unsigned __int128;

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b, d ^= a, d = Rotl(d, 16);
  c += d, b ^= c, b = Rotl(b, 12);
  a += b, d ^= a, d = Rotl(d, 8);
  c += d, b ^= c, b = Rotl(b, 7);
}

void Block(const uint32_t state[16], uint32_t counter, uint8_t out[kBlockSize]) {
  uint32_t x[16];
  std::memcpy(x, state, sizeof x);
  x[12] = counter;
  for (int i = 0; i < 10; ++i) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] += i == 12 ? counter : state[i];
  std::memcpy(out, x, kBlockSize);
}

void BulkXor(const uint32_t state[16], uint8_t* out, const uint8_t* in, size_t nbatches) {
  uint8_t ks[kBlockSize];
  uint32_t counter = state[12];
  for (size_t b = 0; b < nbatches; ++b, out += kBlockSize, in += kBlockSize) {
    Block(state, counter++, ks);
    for (size_t i = 0; i < kBlockSize; ++i) out[i] = in[i] ^ ks[i];
  }
  SecureZero(ks, sizeof ks);
}

size_t Keystream(const uint32_t state[16], const uint32_t* counters, size_t n, uint8_t* ks) {
  for (size_t i = 0; i < n; ++i) Block(state, counters[i], ks + i * kBlockSize);
  return n;
}

void PolyBlocks(Poly1305State* st, const uint8_t* m, size_t nblocks) {
  Poly1305BlocksPortable(st, m, nblocks);
}

bool Always() { return true; }

}  // namespace

void Poly1305Init(Poly1305State* st, const uint8_t key[32]) {
  st->h[0] = st->h[1] = st->h[2] = 0;
  st->r[0] = Load64(key) & 0x0ffffffc0fffffffull;
  st->r[1] = Load64(key + 8) & 0x0ffffffc0ffffffcull;
  st->pad[0] = Load64(key + 16);
  st->pad[1] = Load64(key + 24);
}

// h = (h + m) · r mod 2^130 - 5, partly reduced. With r = r0 + r1·2^64 and r1 a multiple of 4
// (clamping), 2^128 ≡ 5/4, so the terms above 2^128 fold back as multiples of s1 = 5·r1/4.
void Poly1305BlocksPortable(Poly1305State* st, const uint8_t* m, size_t nblocks, uint64_t hibit) {
  const uint64_t r0 = st->r[0], r1 = st->r[1], s1 = r1 + (r1 >> 2);
  uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
  for (size_t b = 0; b < nblocks; ++b, m += kPolyBlockSize) {
    u128 t = u128{h0} + Load64(m);
    h0 = static_cast<uint64_t>(t);
    t = u128{h1} + Load64(m + 8) + (t >> 64);
    h1 = static_cast<uint64_t>(t);
    h2 += static_cast<uint64_t>(t >> 64) + hibit;

    u128 d0 = u128{h0} * r0 + u128{h1} * s1;
    u128 d1 = u128{h0} * r1 + u128{h1} * r0 + u128{h2} * s1;
    uint64_t d2 = h2 * r0;  // h2 < 8 and r0 < 2^60
    d1 += d0 >> 64;
    d2 += static_cast<uint64_t>(d1 >> 64);
    h0 = static_cast<uint64_t>(d0);
    h1 = static_cast<uint64_t>(d1);
    // Fold the bits at 2^130 and above back in as 5 times their value.
    uint64_t c = (d2 & ~uint64_t{3}) + (d2 >> 2);
    h2 = d2 & 3;
    t = u128{h0} + c;
    h0 = static_cast<uint64_t>(t);
    t = u128{h1} + (t >> 64);
    h1 = static_cast<uint64_t>(t);
    h2 += static_cast<uint64_t>(t >> 64);
  }
  st->h[0] = h0, st->h[1] = h1, st->h[2] = h2;
}

void Poly1305Finish(Poly1305State* st, uint8_t tag[16]) {
  uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
  // h < 2p here; g = h + 5 reaches 2^130 exactly when h >= p, and then h - p = g - 2^130.
  u128 t = u128{h0} + 5;
  uint64_t g0 = static_cast<uint64_t>(t);
  t = u128{h1} + (t >> 64);
  uint64_t g1 = static_cast<uint64_t>(t);
  uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
  uint64_t use_g = 0 - (g2 >> 2);  // all ones or zero, no branch on secret data
  h0 = (h0 & ~use_g) | (g0 & use_g);
  h1 = (h1 & ~use_g) | (g1 & use_g);
  t = u128{h0} + st->pad[0];
  h0 = static_cast<uint64_t>(t);
  h1 = h1 + st->pad[1] + static_cast<uint64_t>(t >> 64);
  std::memcpy(tag, &h0, 8);
  std::memcpy(tag + 8, &h1, 8);
}

const AeadKernel kPortableKernel = {"portable", Always, 1, BulkXor, Keystream, PolyBlocks};

}  // namespace veltrane::wg::aead
