// Poly1305 on four blocks at once with AVX2, in radix 2^26 (five limbs per value, one value
// per 64-bit lane, so that vpmuludq gives exact 52-bit limb products).
//
// Lane j accumulates blocks j, j+4, j+8, ...: each step multiplies all lanes by r^4 and adds
// the next four blocks. The last step multiplies the lanes by r^4, r^3, r^2 and r instead, so
// that their sum is the same polynomial in r that block-by-block evaluation gives. Short runs
// go through the portable code, whose set-up costs less. Built with -mavx2.
#include <immintrin.h>

#include "wireguard/aead_kernels.h"

namespace veltrane::wg::aead {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask26 = (uint64_t{1} << 26) - 1;
// Below this many blocks the powers of r and the lane sums cost more than they save.
constexpr size_t kMinVectorBlocks = 16;

struct Limbs {
  uint64_t v[5];
};

Limbs ToLimbs(uint64_t lo, uint64_t hi, uint64_t top) {
  return {{lo & kMask26, (lo >> 26) & kMask26, ((lo >> 52) | (hi << 12)) & kMask26,
           (hi >> 14) & kMask26, (hi >> 40) | (top << 24)}};
}

// Carries every limb down to 26 bits (limb 1 may keep a few bits more).
void Carry(uint64_t d[5]) {
  uint64_t c;
  c = d[0] >> 26, d[0] &= kMask26, d[1] += c;
  c = d[1] >> 26, d[1] &= kMask26, d[2] += c;
  c = d[2] >> 26, d[2] &= kMask26, d[3] += c;
  c = d[3] >> 26, d[3] &= kMask26, d[4] += c;
  c = d[4] >> 26, d[4] &= kMask26, d[0] += c * 5;
  c = d[0] >> 26, d[0] &= kMask26, d[1] += c;
}

// a · b mod 2^130 - 5 with 2^130 ≡ 5 folding the high products back.
Limbs Mul(const Limbs& a, const Limbs& b) {
  uint64_t d[5];
  for (int k = 0; k < 5; ++k) {
    d[k] = 0;
    for (int i = 0; i < 5; ++i)
      d[k] += a.v[i] * (i <= k ? b.v[k - i] : 5 * b.v[5 + k - i]);
  }
  Carry(d);
  return {{d[0], d[1], d[2], d[3], d[4]}};
}

struct Vec5 {
  __m256i v[5];
};

// d = a · r with s = 5r for the limbs that wrap past 2^130.
inline Vec5 MulVec(const Vec5& a, const Vec5& r, const Vec5& s) {
  Vec5 d;
  for (int k = 0; k < 5; ++k) {
    __m256i acc = _mm256_mul_epu32(a.v[0], r.v[k]);
    for (int i = 1; i < 5; ++i)
      acc = _mm256_add_epi64(acc, _mm256_mul_epu32(a.v[i], i <= k ? r.v[k - i] : s.v[5 + k - i]));
    d.v[k] = acc;
  }
  return d;
}

// Partial carry: every limb ends at most a little above 2^26, so the next products fit.
inline void CarryVec(Vec5& d) {
  const __m256i mask = _mm256_set1_epi64x(kMask26);
  auto step = [&](int from, int to) {
    __m256i c = _mm256_srli_epi64(d.v[from], 26);
    d.v[from] = _mm256_and_si256(d.v[from], mask);
    if (to == 0) c = _mm256_add_epi64(c, _mm256_slli_epi64(c, 2));  // 2^130 ≡ 5
    d.v[to] = _mm256_add_epi64(d.v[to], c);
  };
  step(0, 1), step(3, 4);
  step(1, 2), step(4, 0);
  step(2, 3), step(0, 1);
  step(3, 4);
}

// Four consecutive blocks as limbs, block j in lane j, with the 2^128 bit.
inline Vec5 LoadBlocks(const uint8_t* m) {
  const __m256i mask = _mm256_set1_epi64x(kMask26);
  __m256i b01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
  __m256i b23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
  // unpack works inside 128-bit halves: lanes come out as blocks 0, 2, 1, 3; permute back.
  __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(b01, b23), 0xd8);
  __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(b01, b23), 0xd8);
  Vec5 x;
  x.v[0] = _mm256_and_si256(lo, mask);
  x.v[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
  x.v[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask);
  x.v[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
  x.v[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(uint64_t{1} << 24));
  return x;
}

inline void AddVec(Vec5& a, const Vec5& b) {
  for (int i = 0; i < 5; ++i) a.v[i] = _mm256_add_epi64(a.v[i], b.v[i]);
}

uint64_t LaneSum(__m256i v) {
  __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

}  // namespace

void Poly1305BlocksAvx2(Poly1305State* st, const uint8_t* m, size_t nblocks) {
  if (nblocks < kMinVectorBlocks) {
    Poly1305BlocksPortable(st, m, nblocks);
    return;
  }
  const size_t groups = nblocks / 4;
  const Limbs r1 = ToLimbs(st->r[0], st->r[1], 0);
  const Limbs r2 = Mul(r1, r1), r3 = Mul(r2, r1), r4 = Mul(r2, r2);
  Vec5 rr, ss, rl, sl;  // r^4 in every lane; r^4, r^3, r^2, r by lane
  for (int i = 0; i < 5; ++i) {
    rr.v[i] = _mm256_set1_epi64x(r4.v[i]);
    ss.v[i] = _mm256_set1_epi64x(5 * r4.v[i]);
    rl.v[i] = _mm256_setr_epi64x(r4.v[i], r3.v[i], r2.v[i], r1.v[i]);
    sl.v[i] = _mm256_setr_epi64x(5 * r4.v[i], 5 * r3.v[i], 5 * r2.v[i], 5 * r1.v[i]);
  }

  // The running h goes into lane 0, in front of the first block.
  const Limbs h = ToLimbs(st->h[0], st->h[1], st->h[2]);
  Vec5 acc = LoadBlocks(m);
  for (int i = 0; i < 5; ++i)
    acc.v[i] = _mm256_add_epi64(acc.v[i], _mm256_setr_epi64x(h.v[i], 0, 0, 0));
  for (size_t g = 1; g < groups; ++g) {
    Vec5 d = MulVec(acc, rr, ss);
    AddVec(d, LoadBlocks(m + 64 * g));
    CarryVec(d);
    acc = d;
  }
  Vec5 d = MulVec(acc, rl, sl);

  uint64_t s[5];
  for (int i = 0; i < 5; ++i) s[i] = LaneSum(d.v[i]);
  Carry(s);
  // Back to radix 2^64, then fold anything at 2^130 and above.
  u128 t = u128{s[0]} + (u128{s[1]} << 26) + (u128{s[2]} << 52);
  uint64_t h0 = static_cast<uint64_t>(t);
  t = (t >> 64) + (u128{s[3]} << 14) + (u128{s[4]} << 40);
  uint64_t h1 = static_cast<uint64_t>(t);
  uint64_t h2 = static_cast<uint64_t>(t >> 64);
  uint64_t c = (h2 & ~uint64_t{3}) + (h2 >> 2);
  h2 &= 3;
  t = u128{h0} + c;
  h0 = static_cast<uint64_t>(t);
  t = u128{h1} + (t >> 64);
  st->h[0] = h0;
  st->h[1] = static_cast<uint64_t>(t);
  st->h[2] = h2 + static_cast<uint64_t>(t >> 64);

  Poly1305BlocksPortable(st, m + 64 * groups, nblocks - 4 * groups);
}

}  // namespace veltrane::wg::aead
