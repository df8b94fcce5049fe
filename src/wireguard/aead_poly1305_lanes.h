#pragma once
// Poly1305 on several blocks at once in radix 2^26: five limbs per value, one value per
// 64-bit lane, so that the unsigned 32x32 multiply gives exact limb products.
//
// With L lanes, lane j accumulates blocks j, j+L, j+2L, ...: each step multiplies all lanes
// by r^L and adds the next L blocks. The last step multiplies the lanes by r^L, ..., r^2, r
// instead, so that their sum is the same polynomial in r that block-by-block evaluation
// gives. The running h enters lane 0 in front of the first block.
//
// Included only by kernel files built with their own -m flags; internal linkage throughout.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "wireguard/aead_kernels.h"

namespace veltrane::wg::aead {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask26 = (uint64_t{1} << 26) - 1;

struct Limbs {
  uint64_t v[5];
};

inline Limbs ToLimbs(uint64_t lo, uint64_t hi, uint64_t top) {
  return {{lo & kMask26, (lo >> 26) & kMask26, ((lo >> 52) | (hi << 12)) & kMask26,
           (hi >> 14) & kMask26, (hi >> 40) | (top << 24)}};
}

// Carries every limb down to 26 bits (limb 1 may keep a few bits more).
inline void Carry(uint64_t d[5]) {
  uint64_t c;
  c = d[0] >> 26, d[0] &= kMask26, d[1] += c;
  c = d[1] >> 26, d[1] &= kMask26, d[2] += c;
  c = d[2] >> 26, d[2] &= kMask26, d[3] += c;
  c = d[3] >> 26, d[3] &= kMask26, d[4] += c;
  c = d[4] >> 26, d[4] &= kMask26, d[0] += c * 5;
  c = d[0] >> 26, d[0] &= kMask26, d[1] += c;
}

// a · b mod 2^130 - 5 with 2^130 ≡ 5 folding the high products back.
inline Limbs Mul(const Limbs& a, const Limbs& b) {
  uint64_t d[5];
  for (int k = 0; k < 5; ++k) {
    d[k] = 0;
    for (int i = 0; i < 5; ++i) d[k] += a.v[i] * (i <= k ? b.v[k - i] : 5 * b.v[5 + k - i]);
  }
  Carry(d);
  return {{d[0], d[1], d[2], d[3], d[4]}};
}

template <class P>
struct Vec5 {
  typename P::T v[5];
};

// d = a · r, with s = 5r for the limbs that wrap past 2^130.
template <class P>
inline Vec5<P> MulVec(const Vec5<P>& a, const Vec5<P>& r, const Vec5<P>& s) {
  Vec5<P> d;
  for (int k = 0; k < 5; ++k) {
    auto acc = P::Mul32(a.v[0], r.v[k]);
    for (int i = 1; i < 5; ++i) acc = P::Add(acc, P::Mul32(a.v[i], i <= k ? r.v[k - i] : s.v[5 + k - i]));
    d.v[k] = acc;
  }
  return d;
}

// Partial carry: every limb ends at most a little above 2^26, so the next products fit.
template <class P>
inline void CarryVec(Vec5<P>& d) {
  const auto mask = P::Set1(kMask26);
  auto step = [&](int from, int to) {
    auto c = P::template Shr<26>(d.v[from]);
    d.v[from] = P::And(d.v[from], mask);
    if (to == 0) c = P::Add(c, P::template Shl<2>(c));  // 2^130 ≡ 5
    d.v[to] = P::Add(d.v[to], c);
  };
  step(0, 1), step(3, 4);
  step(1, 2), step(4, 0);
  step(2, 3), step(0, 1);
  step(3, 4);
}

// kLanes consecutive blocks as limbs, block j in lane j, with the 2^128 bit.
template <class P>
inline Vec5<P> LoadBlocks(const uint8_t* m) {
  const auto mask = P::Set1(kMask26);
  typename P::T lo, hi;
  P::LoadHalves(m, lo, hi);
  Vec5<P> x;
  x.v[0] = P::And(lo, mask);
  x.v[1] = P::And(P::template Shr<26>(lo), mask);
  x.v[2] = P::And(P::Or(P::template Shr<52>(lo), P::template Shl<12>(hi)), mask);
  x.v[3] = P::And(P::template Shr<14>(hi), mask);
  x.v[4] = P::Or(P::template Shr<40>(hi), P::Set1(uint64_t{1} << 24));
  return x;
}

// Four lanes in 256-bit registers.
struct Poly4 {
  using T = __m256i;
  static constexpr size_t kLanes = 4;
  static T Mul32(T a, T b) { return _mm256_mul_epu32(a, b); }
  static T Add(T a, T b) { return _mm256_add_epi64(a, b); }
  static T And(T a, T b) { return _mm256_and_si256(a, b); }
  static T Or(T a, T b) { return _mm256_or_si256(a, b); }
  template <int n>
  static T Shr(T a) { return _mm256_srli_epi64(a, n); }
  template <int n>
  static T Shl(T a) { return _mm256_slli_epi64(a, n); }
  static T Set1(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  static T FirstLane(uint64_t v) { return _mm256_setr_epi64x(static_cast<long long>(v), 0, 0, 0); }
  // From the power lanes (r .. r^4): by_lane = (r^4, r^3, r^2, r), top = r^4 everywhere.
  static void Powers(T lo, T /*hi*/, T& by_lane, T& top) {
    by_lane = _mm256_permute4x64_epi64(lo, 0x1b);
    top = _mm256_permute4x64_epi64(lo, 0xff);
  }
  // Low and high 64 bits of four 16-byte blocks, block j in lane j.
  static void LoadHalves(const uint8_t* m, T& lo, T& hi) {
    T b01 = _mm256_loadu_si256(reinterpret_cast<const T*>(m));
    T b23 = _mm256_loadu_si256(reinterpret_cast<const T*>(m + 32));
    // unpack works inside 128-bit halves: lanes come out as blocks 0, 2, 1, 3; permute back.
    lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(b01, b23), 0xd8);
    hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(b01, b23), 0xd8);
  }
  static uint64_t Sum(T v) {
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
  }
};

// The powers of r in four lanes: lo = (r, r^2, r^3, r^4) and, when hi is wanted,
// hi = (r^5, .., r^8). Built in registers: lanes written from scalars and then read back
// as a vector would stall on store forwarding.
inline void PowerLanes(const Limbs& r1, Vec5<Poly4>& lo, Vec5<Poly4>* hi) {
  const Limbs r2 = Mul(r1, r1);
  // (r, r^2, r, r^2) · (1, 1, r^2, r^2)
  Vec5<Poly4> a, b, s;
  for (int i = 0; i < 5; ++i) {
    const long long one = i == 0 ? 1 : 0;
    const long long x1 = static_cast<long long>(r1.v[i]), x2 = static_cast<long long>(r2.v[i]);
    a.v[i] = _mm256_setr_epi64x(x1, x2, x1, x2);
    b.v[i] = _mm256_setr_epi64x(one, one, x2, x2);
    s.v[i] = Poly4::Add(b.v[i], Poly4::Shl<2>(b.v[i]));
  }
  lo = MulVec<Poly4>(a, b, s);
  CarryVec<Poly4>(lo);
  if (!hi) return;
  for (int i = 0; i < 5; ++i) {
    b.v[i] = _mm256_permute4x64_epi64(lo.v[i], 0xff);  // r^4 in every lane
    s.v[i] = Poly4::Add(b.v[i], Poly4::Shl<2>(b.v[i]));
  }
  *hi = MulVec<Poly4>(lo, b, s);
  CarryVec<Poly4>(*hi);
}

// Absorbs nblocks (a multiple of P::kLanes, at least one batch) into st.
template <class P>
inline void PolyLanes(Poly1305State* st, const uint8_t* m, size_t nblocks) {
  constexpr size_t L = P::kLanes;
  Vec5<P> rr, ss, rl, sl;  // r^L in every lane; r^L .. r^1 by lane
  {
    Vec5<Poly4> lo, hi{};
    PowerLanes(ToLimbs(st->r[0], st->r[1], 0), lo, L == 8 ? &hi : nullptr);
    for (int i = 0; i < 5; ++i) {
      P::Powers(lo.v[i], hi.v[i], rl.v[i], rr.v[i]);
      sl.v[i] = P::Add(rl.v[i], P::template Shl<2>(rl.v[i]));
      ss.v[i] = P::Add(rr.v[i], P::template Shl<2>(rr.v[i]));
    }
  }

  const Limbs h = ToLimbs(st->h[0], st->h[1], st->h[2]);
  Vec5<P> acc = LoadBlocks<P>(m);
  for (int i = 0; i < 5; ++i) acc.v[i] = P::Add(acc.v[i], P::FirstLane(h.v[i]));
  for (size_t g = 1; g < nblocks / L; ++g) {
    Vec5<P> d = MulVec<P>(acc, rr, ss);
    Vec5<P> next = LoadBlocks<P>(m + g * L * kPolyBlockSize);
    for (int i = 0; i < 5; ++i) d.v[i] = P::Add(d.v[i], next.v[i]);
    CarryVec<P>(d);
    acc = d;
  }
  Vec5<P> d = MulVec<P>(acc, rl, sl);

  uint64_t s[5];
  for (int i = 0; i < 5; ++i) s[i] = P::Sum(d.v[i]);
  Carry(s);
  // Back to radix 2^64, then fold anything at 2^130 and above.
  u128 t = u128{s[0]} + (u128{s[1]} << 26) + (u128{s[2]} << 52);
  const uint64_t h0 = static_cast<uint64_t>(t);
  t = (t >> 64) + (u128{s[3]} << 14) + (u128{s[4]} << 40);
  const uint64_t h1 = static_cast<uint64_t>(t);
  uint64_t h2 = static_cast<uint64_t>(t >> 64);
  const uint64_t c = (h2 & ~uint64_t{3}) + (h2 >> 2);
  h2 &= 3;
  t = u128{h0} + c;
  st->h[0] = static_cast<uint64_t>(t);
  t = u128{h1} + (t >> 64);
  st->h[1] = static_cast<uint64_t>(t);
  st->h[2] = h2 + static_cast<uint64_t>(t >> 64);
}

#ifdef __AVX512F__
// Eight lanes in 512-bit registers.
struct Poly8 {
  using T = __m512i;
  static constexpr size_t kLanes = 8;
  static T Mul32(T a, T b) { return _mm512_mul_epu32(a, b); }
  static T Add(T a, T b) { return _mm512_add_epi64(a, b); }
  static T And(T a, T b) { return _mm512_and_si512(a, b); }
  static T Or(T a, T b) { return _mm512_or_si512(a, b); }
  template <int n>
  static T Shr(T a) { return _mm512_srli_epi64(a, n); }
  template <int n>
  static T Shl(T a) { return _mm512_slli_epi64(a, n); }
  static T Set1(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
  static T FirstLane(uint64_t v) { return _mm512_setr_epi64(static_cast<long long>(v), 0, 0, 0, 0, 0, 0, 0); }
  // From the power lanes (r .. r^4) and (r^5 .. r^8): by_lane = (r^8, .., r), top = r^8.
  static void Powers(__m256i lo, __m256i hi, T& by_lane, T& top) {
    T all = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    by_lane = _mm512_permutexvar_epi64(_mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0), all);
    top = _mm512_permutexvar_epi64(_mm512_set1_epi64(7), all);
  }
  static void LoadHalves(const uint8_t* m, T& lo, T& hi) {
    T b0123 = _mm512_loadu_si512(m), b4567 = _mm512_loadu_si512(m + 64);
    lo = _mm512_permutex2var_epi64(b0123, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b4567);
    hi = _mm512_permutex2var_epi64(b0123, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b4567);
  }
  static uint64_t Sum(T v) { return static_cast<uint64_t>(_mm512_reduce_add_epi64(v)); }
};
#endif

}  // namespace
}  // namespace veltrane::wg::aead
