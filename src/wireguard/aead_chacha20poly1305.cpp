// ChaCha20-Poly1305 (RFC 8439) on top of the kernels: how a message splits into whole
// batches of keystream and a tail, the Poly1305 input layout, the tag check, and the choice
// of kernel for this CPU.
//
// Block 0 of the keystream (the one-time Poly1305 key) is computed in the same SIMD step as
// the tail blocks, with per-lane counters: a short packet costs one vector pass, not a scalar
// block plus a vector pass.
#include <cstring>
#include <stdexcept>

#include "wireguard/aead_kernels.h"
#include "wireguard/crypto.h"

namespace veltrane::wg::aead {
namespace {

// The block counter is 32 bits and block 0 is the Poly1305 key.
constexpr uint64_t kMaxMessage = (uint64_t{0xffffffff} - 1) * kBlockSize;

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// How a message is covered: nbatches whole batches from counter 1, then tail_blocks blocks.
struct Split {
  size_t nbatches;
  size_t bulk_bytes;
  size_t tail_blocks;
};

Split SplitMessage(const AeadKernel& k, size_t len) {
  Split s;
  s.nbatches = len / kBlockSize / k.batch_blocks;
  s.bulk_bytes = s.nbatches * k.batch_blocks * kBlockSize;
  s.tail_blocks = (len - s.bulk_bytes + kBlockSize - 1) / kBlockSize;
  return s;
}

// The keystream of block 0 and of the tail blocks into ks; returns the blocks written.
size_t HeadAndTail(const AeadKernel& k, const uint32_t state[16], const Split& s, uint8_t* ks) {
  alignas(64) uint32_t counters[kKeystreamCapacity] = {};
  const uint32_t first_tail = static_cast<uint32_t>(1 + s.nbatches * k.batch_blocks);
  for (size_t i = 0; i < s.tail_blocks; ++i) counters[1 + i] = first_tail + static_cast<uint32_t>(i);
  return k.keystream(state, counters, 1 + s.tail_blocks, ks);
}

// The MAC input: ad, zero padding to 16, ciphertext, zero padding, le64 lengths of both.
void Authenticate(const AeadKernel& k, const uint8_t* poly_key, const uint8_t* ad, size_t adlen,
                  const uint8_t* ct, size_t len, uint8_t tag[16]) {
  Poly1305State st;
  Poly1305Init(&st, poly_key);
  k.poly_blocks(&st, ad, adlen / kPolyBlockSize);
  uint8_t last[3 * kPolyBlockSize] = {};
  if (size_t rest = adlen % kPolyBlockSize) {
    std::memcpy(last, ad + adlen - rest, rest);
    k.poly_blocks(&st, last, 1);
    std::memset(last, 0, kPolyBlockSize);
  }
  k.poly_blocks(&st, ct, len / kPolyBlockSize);
  size_t nlast = 0;
  if (size_t rest = len % kPolyBlockSize) {
    std::memcpy(last, ct + len - rest, rest);
    nlast = kPolyBlockSize;
  }
  const uint64_t lengths[2] = {adlen, len};
  std::memcpy(last + nlast, lengths, sizeof lengths);
  k.poly_blocks(&st, last, nlast / kPolyBlockSize + 1);
  Poly1305Finish(&st, tag);
  SecureZero(&st, sizeof st);
}

// The tail: fewer than a batch of blocks, eight bytes at a time.
void XorBytes(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, ks + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ ks[i];
}

}  // namespace

KernelList AllKernels() {
  static const AeadKernel* const kernels[] = {&kAvx512Kernel, &kAvx2Kernel, &kPortableKernel};
  return {kernels, sizeof kernels / sizeof kernels[0]};
}

const AeadKernel& ActiveKernel() {
  static const AeadKernel* const chosen = [] {
    KernelList all = AllKernels();
    for (size_t i = 0; i < all.size; ++i)
      if (all.items[i]->supported()) return all.items[i];
    return &kPortableKernel;
  }();
  return *chosen;
}

void ChaChaState(uint32_t state[16], const uint8_t key[32], const uint8_t nonce[12], uint32_t counter) {
  state[0] = 0x61707865, state[1] = 0x3320646e, state[2] = 0x79622d32, state[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state[4 + i] = Load32(key + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = Load32(nonce + 4 * i);
}

void ChaCha20Xor(const AeadKernel& k, const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                 uint8_t* out, const uint8_t* in, size_t len) {
  uint32_t state[16];
  ChaChaState(state, key, nonce, counter);
  const Split s = SplitMessage(k, len);
  k.bulk_xor(state, out, in, s.nbatches);
  alignas(64) uint32_t counters[kKeystreamCapacity] = {};
  for (size_t i = 0; i < s.tail_blocks; ++i)
    counters[i] = counter + static_cast<uint32_t>(s.nbatches * k.batch_blocks + i);
  alignas(64) uint8_t ks[kKeystreamCapacity * kBlockSize];
  size_t written = s.tail_blocks ? k.keystream(state, counters, s.tail_blocks, ks) : 0;
  XorBytes(out + s.bulk_bytes, in + s.bulk_bytes, ks, len - s.bulk_bytes);
  SecureZero(ks, written * kBlockSize);
  SecureZero(state, sizeof state);
}

void Poly1305(const AeadKernel& k, const uint8_t key[32], const uint8_t* m, size_t len, uint8_t tag[16]) {
  Poly1305State st;
  Poly1305Init(&st, key);
  k.poly_blocks(&st, m, len / kPolyBlockSize);
  if (size_t rest = len % kPolyBlockSize) {
    uint8_t last[kPolyBlockSize] = {};
    std::memcpy(last, m + len - rest, rest);
    last[rest] = 1;
    Poly1305BlocksPortable(&st, last, 1, 0);
  }
  Poly1305Finish(&st, tag);
  SecureZero(&st, sizeof st);
}

void Seal(const AeadKernel& k, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
          size_t adlen, uint8_t* out, const uint8_t* in, size_t len, uint8_t tag[16]) {
  if (len > kMaxMessage) throw std::length_error("ChaCha20-Poly1305 message too long");
  uint32_t state[16];
  ChaChaState(state, key, nonce, 1);
  const Split s = SplitMessage(k, len);
  alignas(64) uint8_t ks[kKeystreamCapacity * kBlockSize];
  const size_t written = HeadAndTail(k, state, s, ks);
  k.bulk_xor(state, out, in, s.nbatches);
  XorBytes(out + s.bulk_bytes, in + s.bulk_bytes, ks + kBlockSize, len - s.bulk_bytes);
  Authenticate(k, ks, ad, adlen, out, len, tag);
  SecureZero(ks, written * kBlockSize);
  SecureZero(state, sizeof state);
}

bool Open(const AeadKernel& k, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
          size_t adlen, uint8_t* out, const uint8_t* in, size_t len, const uint8_t tag[16]) {
  if (len > kMaxMessage) return false;
  uint32_t state[16];
  ChaChaState(state, key, nonce, 1);
  const Split s = SplitMessage(k, len);
  alignas(64) uint8_t ks[kKeystreamCapacity * kBlockSize];
  const size_t written = HeadAndTail(k, state, s, ks);
  uint8_t expected[16];
  Authenticate(k, ks, ad, adlen, in, len, expected);
  // Nothing is written to out unless the tag matches.
  const bool ok = ConstantTimeEqual(Bytes(expected, 16), Bytes(tag, 16));
  SecureZero(expected, sizeof expected);  // the valid tag for this ciphertext: a forger's goal
  if (ok) {
    k.bulk_xor(state, out, in, s.nbatches);
    XorBytes(out + s.bulk_bytes, in + s.bulk_bytes, ks + kBlockSize, len - s.bulk_bytes);
  }
  SecureZero(ks, written * kBlockSize);
  SecureZero(state, sizeof state);
  return ok;
}

}  // namespace veltrane::wg::aead
