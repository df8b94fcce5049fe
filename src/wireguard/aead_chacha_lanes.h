#pragma once
// ChaCha20 over several blocks at once, one block per SIMD lane: vector i holds state word i
// of every block, so a quarter round is the same add/xor/rotate on whole vectors. After the
// rounds a 4x4 transpose inside each 128-bit chunk, then a width-specific step (Emit), turns
// lanes back into consecutive 64-byte blocks.
//
// Included only by the kernel files, each built with its own -m flags; everything here has
// internal linkage so that no copy compiled for one instruction set is shared with another.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "wireguard/aead_kernels.h"

namespace veltrane::wg::aead {
namespace {

// 4 blocks in 128-bit registers.
struct Lanes4 {
  using T = __m128i;
  static constexpr size_t kLanes = 4;
  static T Add(T a, T b) { return _mm_add_epi32(a, b); }
  static T Xor(T a, T b) { return _mm_xor_si128(a, b); }
  static T Set1(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static T Iota() { return _mm_setr_epi32(0, 1, 2, 3); }
  static T Load(const void* p) { return _mm_loadu_si128(static_cast<const T*>(p)); }
  static void Store(void* p, T v) { _mm_storeu_si128(static_cast<T*>(p), v); }
  template <int n>
  static T Rotl(T x) {
#ifdef __AVX512VL__
    return _mm_rol_epi32(x, n);
#else
    if constexpr (n == 16)
      return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    else if constexpr (n == 8)
      return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
    else
      return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
#endif
  }
  static T UnpackLo32(T a, T b) { return _mm_unpacklo_epi32(a, b); }
  static T UnpackHi32(T a, T b) { return _mm_unpackhi_epi32(a, b); }
  static T UnpackLo64(T a, T b) { return _mm_unpacklo_epi64(a, b); }
  static T UnpackHi64(T a, T b) { return _mm_unpackhi_epi64(a, b); }
  // t[g][j]: bytes 16g..16g+15 of block j.
  static void Emit(const T t[4][4], uint8_t* out, const uint8_t* in) {
    for (int j = 0; j < 4; ++j)
      for (int g = 0; g < 4; ++g) {
        size_t off = 64 * j + 16 * g;
        Store(out + off, in ? Xor(t[g][j], Load(in + off)) : t[g][j]);
      }
  }
};

// 8 blocks in 256-bit registers.
struct Lanes8 {
  using T = __m256i;
  static constexpr size_t kLanes = 8;
  static T Add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
  static T Set1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static T Iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  static T Load(const void* p) { return _mm256_loadu_si256(static_cast<const T*>(p)); }
  static void Store(void* p, T v) { _mm256_storeu_si256(static_cast<T*>(p), v); }
  template <int n>
  static T Rotl(T x) {
#ifdef __AVX512VL__
    return _mm256_rol_epi32(x, n);
#else
    if constexpr (n == 16)
      return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                     2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    else if constexpr (n == 8)
      return _mm256_shuffle_epi8(x, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                                     3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
    else
      return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
#endif
  }
  static T UnpackLo32(T a, T b) { return _mm256_unpacklo_epi32(a, b); }
  static T UnpackHi32(T a, T b) { return _mm256_unpackhi_epi32(a, b); }
  static T UnpackLo64(T a, T b) { return _mm256_unpacklo_epi64(a, b); }
  static T UnpackHi64(T a, T b) { return _mm256_unpackhi_epi64(a, b); }
  // Chunk c of t[g][j]: bytes 16g.. of block 4c + j.
  static void Emit(const T t[4][4], uint8_t* out, const uint8_t* in) {
    for (int j = 0; j < 4; ++j)
      for (int c = 0; c < 2; ++c) {
        const int sel = c == 0 ? 0x20 : 0x31;
        T lo = _mm256_permute2x128_si256(t[0][j], t[1][j], sel);
        T hi = _mm256_permute2x128_si256(t[2][j], t[3][j], sel);
        size_t off = 64 * (4 * c + j);
        Store(out + off, in ? Xor(lo, Load(in + off)) : lo);
        Store(out + off + 32, in ? Xor(hi, Load(in + off + 32)) : hi);
      }
  }
};

#ifdef __AVX512F__
// 16 blocks in 512-bit registers.
struct Lanes16 {
  using T = __m512i;
  static constexpr size_t kLanes = 16;
  static T Add(T a, T b) { return _mm512_add_epi32(a, b); }
  static T Xor(T a, T b) { return _mm512_xor_si512(a, b); }
  static T Set1(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  static T Iota() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
  static T Load(const void* p) { return _mm512_loadu_si512(p); }
  static void Store(void* p, T v) { _mm512_storeu_si512(p, v); }
  template <int n>
  static T Rotl(T x) { return _mm512_rol_epi32(x, n); }
  static T UnpackLo32(T a, T b) { return _mm512_unpacklo_epi32(a, b); }
  static T UnpackHi32(T a, T b) { return _mm512_unpackhi_epi32(a, b); }
  static T UnpackLo64(T a, T b) { return _mm512_unpacklo_epi64(a, b); }
  static T UnpackHi64(T a, T b) { return _mm512_unpackhi_epi64(a, b); }
  // Chunk c of t[g][j] is bytes 16g.. of block 4c + j: a 4x4 transpose of 128-bit chunks
  // across t[0..3][j] gives whole blocks.
  static void Emit(const T t[4][4], uint8_t* out, const uint8_t* in) {
    for (int j = 0; j < 4; ++j) {
      T p = _mm512_shuffle_i32x4(t[0][j], t[1][j], 0x44);  // a0 a1 b0 b1
      T q = _mm512_shuffle_i32x4(t[0][j], t[1][j], 0xee);  // a2 a3 b2 b3
      T r = _mm512_shuffle_i32x4(t[2][j], t[3][j], 0x44);  // c0 c1 d0 d1
      T s = _mm512_shuffle_i32x4(t[2][j], t[3][j], 0xee);  // c2 c3 d2 d3
      T blocks[4] = {_mm512_shuffle_i32x4(p, r, 0x88), _mm512_shuffle_i32x4(p, r, 0xdd),
                     _mm512_shuffle_i32x4(q, s, 0x88), _mm512_shuffle_i32x4(q, s, 0xdd)};
      for (int c = 0; c < 4; ++c) {
        size_t off = 64 * (4 * c + j);
        Store(out + off, in ? Xor(blocks[c], Load(in + off)) : blocks[c]);
      }
    }
  }
};
#endif

template <class V>
inline void QuarterRound(typename V::T& a, typename V::T& b, typename V::T& c, typename V::T& d) {
  a = V::Add(a, b), d = V::template Rotl<16>(V::Xor(d, a));
  c = V::Add(c, d), b = V::template Rotl<12>(V::Xor(b, c));
  a = V::Add(a, b), d = V::template Rotl<8>(V::Xor(d, a));
  c = V::Add(c, d), b = V::template Rotl<7>(V::Xor(b, c));
}

// kLanes blocks with the per-lane counters ctr; XORed with in unless in is null.
template <class V>
inline void Blocks(const uint32_t state[16], typename V::T ctr, uint8_t* out, const uint8_t* in) {
  using T = typename V::T;
  T x[16];
  for (int i = 0; i < 16; ++i) x[i] = i == 12 ? ctr : V::Set1(state[i]);
  for (int round = 0; round < 10; ++round) {
    QuarterRound<V>(x[0], x[4], x[8], x[12]);
    QuarterRound<V>(x[1], x[5], x[9], x[13]);
    QuarterRound<V>(x[2], x[6], x[10], x[14]);
    QuarterRound<V>(x[3], x[7], x[11], x[15]);
    QuarterRound<V>(x[0], x[5], x[10], x[15]);
    QuarterRound<V>(x[1], x[6], x[11], x[12]);
    QuarterRound<V>(x[2], x[7], x[8], x[13]);
    QuarterRound<V>(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] = V::Add(x[i], i == 12 ? ctr : V::Set1(state[i]));
  // 4x4 transpose of 32-bit words inside each 128-bit chunk, per group of four words.
  T t[4][4];
  for (int g = 0; g < 4; ++g) {
    T ab_lo = V::UnpackLo32(x[4 * g], x[4 * g + 1]), ab_hi = V::UnpackHi32(x[4 * g], x[4 * g + 1]);
    T cd_lo = V::UnpackLo32(x[4 * g + 2], x[4 * g + 3]), cd_hi = V::UnpackHi32(x[4 * g + 2], x[4 * g + 3]);
    t[g][0] = V::UnpackLo64(ab_lo, cd_lo);
    t[g][1] = V::UnpackHi64(ab_lo, cd_lo);
    t[g][2] = V::UnpackLo64(ab_hi, cd_hi);
    t[g][3] = V::UnpackHi64(ab_hi, cd_hi);
  }
  V::Emit(t, out, in);
}

template <class V>
inline void BulkXorLanes(const uint32_t state[16], uint8_t* out, const uint8_t* in, size_t nbatches) {
  using T = typename V::T;
  T ctr = V::Add(V::Set1(state[12]), V::Iota());
  const T step = V::Set1(static_cast<uint32_t>(V::kLanes));
  constexpr size_t kBytes = V::kLanes * kBlockSize;
  for (size_t b = 0; b < nbatches; ++b, out += kBytes, in += kBytes) {
    Blocks<V>(state, ctr, out, in);
    ctr = V::Add(ctr, step);
  }
}

template <class V>
inline void KeystreamLanes(const uint32_t state[16], const uint32_t* counters, uint8_t* ks) {
  Blocks<V>(state, V::Load(counters), ks, nullptr);
}

}  // namespace
}  // namespace veltrane::wg::aead
