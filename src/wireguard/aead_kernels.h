#pragma once
// The kernels behind ChaCha20-Poly1305 (RFC 8439): one portable and one per SIMD instruction
// set, picked once at run time by CPU feature. Internal to libvtwg; the known-answer and
// differential tests run every kernel the CPU supports through this table.
//
// The kernel translation units are built with their own -m flags, so this header holds only
// plain data and declarations: no inline code that could be instantiated with those flags
// and then shared with code running on a CPU without them.
#include <cstddef>
#include <cstdint>

namespace veltrane::wg::aead {

constexpr size_t kBlockSize = 64;       // ChaCha20 block
constexpr size_t kPolyBlockSize = 16;   // Poly1305 block
// Capacity in blocks of the keystream buffer a kernel's `keystream` may fill: it writes the
// requested blocks rounded up to its own lane width.
constexpr size_t kKeystreamCapacity = 32;

// Poly1305 accumulator and key in radix 2^64: h = h[0] + h[1]·2^64 + h[2]·2^128, kept
// partly reduced (h[2] stays small); r clamped; pad is the second half of the one-time key.
struct Poly1305State {
  uint64_t h[3];
  uint64_t r[2];
  uint64_t pad[2];
};

struct AeadKernel {
  const char* name;
  bool (*supported)();
  // Blocks per batch of `bulk_xor`.
  size_t batch_blocks;
  // XORs nbatches · batch_blocks whole blocks of keystream into out; the first block uses the
  // counter in state[12] and the counter goes up by one per block. out may equal in.
  void (*bulk_xor)(const uint32_t state[16], uint8_t* out, const uint8_t* in, size_t nbatches);
  // Writes the keystream blocks for counters[0..n) to ks (n <= batch_blocks + 1) and returns
  // how many blocks it wrote: n rounded up to its lane width. counters and ks must hold
  // kKeystreamCapacity entries.
  size_t (*keystream)(const uint32_t state[16], const uint32_t* counters, size_t n, uint8_t* ks);
  // Absorbs nblocks whole 16-byte blocks (each with the 2^128 bit set).
  void (*poly_blocks)(Poly1305State* st, const uint8_t* m, size_t nblocks);
};

// Every kernel built into the library, best first; `supported` says which this CPU can run.
struct KernelList {
  const AeadKernel* const* items;
  size_t size;
};
KernelList AllKernels();
// The best kernel this CPU supports, chosen on first use.
const AeadKernel& ActiveKernel();

// The ChaCha20 state for key and nonce with the block counter set to counter.
void ChaChaState(uint32_t state[16], const uint8_t key[32], const uint8_t nonce[12],
                 uint32_t counter);

// ChaCha20 (RFC 8439 section 2.4) of len bytes from the given block counter.
void ChaCha20Xor(const AeadKernel& k, const uint8_t key[32], const uint8_t nonce[12],
                 uint32_t counter, uint8_t* out, const uint8_t* in, size_t len);
// Poly1305 (section 2.5) of a message of any length.
void Poly1305(const AeadKernel& k, const uint8_t key[32], const uint8_t* m, size_t len,
              uint8_t tag[16]);

// The AEAD (section 2.8) with a given kernel. Sealing writes len bytes to out and the tag to
// tag; out may equal in. Opening checks the tag before it writes anything: on a mismatch it
// returns false and out is left as it was.
void Seal(const AeadKernel& k, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
          size_t adlen, uint8_t* out, const uint8_t* in, size_t len, uint8_t tag[16]);
bool Open(const AeadKernel& k, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
          size_t adlen, uint8_t* out, const uint8_t* in, size_t len, const uint8_t tag[16]);

// Building blocks shared by the kernels (portable code, in aead_portable.cpp).
void Poly1305Init(Poly1305State* st, const uint8_t key[32]);
// hibit is 1 for whole blocks and 0 for a final block padded with 0x01.
void Poly1305BlocksPortable(Poly1305State* st, const uint8_t* m, size_t nblocks,
                            uint64_t hibit = 1);
void Poly1305Finish(Poly1305State* st, uint8_t tag[16]);
// The SIMD kernels' Poly1305 (aead_poly1305_avx2.cpp, aead_avx512.cpp).
void Poly1305BlocksAvx2(Poly1305State* st, const uint8_t* m, size_t nblocks);
void Poly1305BlocksAvx512(Poly1305State* st, const uint8_t* m, size_t nblocks);

extern const AeadKernel kPortableKernel;
extern const AeadKernel kAvx2Kernel;
extern const AeadKernel kAvx512Kernel;

}  // namespace veltrane::wg::aead
