#pragma once
// Cryptographic primitives of the protocol: X25519 (libsodium), ChaCha20-Poly1305 (our own
// SIMD kernels, aead_kernels.h), XChaCha20-Poly1305 (libsodium), BLAKE2s hash and keyed MAC, HMAC-BLAKE2s, the HKDF chain
// of the handshake, constant-time comparison and zeroing of secrets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veltrane::wg {

constexpr size_t kKeySize = 32;
constexpr size_t kHashSize = 32;
constexpr size_t kMacSize = 16;
constexpr size_t kAeadTagSize = 16;
constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

// Overwrites memory in a way the compiler may not elide.
void SecureZero(void* p, size_t n);
template <class T, size_t N>
void SecureZero(std::array<T, N>& a) { SecureZero(a.data(), sizeof(T) * N); }

// Compares in time that depends only on the length.
bool ConstantTimeEqual(Bytes a, Bytes b);
bool IsZero(Bytes a);
void RandomBytes(MutBytes out);
uint32_t RandomU32();

// X25519 (RFC 7748). A private key is clamped when used; GeneratePrivateKey clamps it too.
Key GeneratePrivateKey();
Key PublicKeyOf(const Key& private_key);
// Returns false when the shared secret is all zeros (a low-order point).
bool X25519(Key& shared, const Key& private_key, const Key& public_key);

// BLAKE2s-256 of the concatenation of parts.
Hash Blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (MAC in the protocol).
Mac Blake2sMac16(Bytes key, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 32-byte output (used for tests and cookie derivation).
Hash Blake2sKeyed32(Bytes key, Bytes data);
// HMAC (RFC 2104) over BLAKE2s-256, 64-byte blocks.
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);
// The HKDF of the handshake: n outputs of 32 bytes derived from chaining key and input.
void Kdf(const Hash& chaining_key, Bytes input, Hash* out1, Hash* out2 = nullptr,
         Hash* out3 = nullptr);

// One-shot ChaCha20-Poly1305 (RFC 8439) with the protocol's nonce: 4 zero bytes and a
// little-endian 64-bit counter. out must hold plain.size() + 16 bytes.
void AeadSeal(MutBytes out, const Key& key, uint64_t counter, Bytes plain, Bytes ad);
// out must hold sealed.size() - 16 bytes. Returns false on authentication failure.
bool AeadOpen(MutBytes out, const Key& key, uint64_t counter, Bytes sealed, Bytes ad);

// The RFC 8439 AEAD with an explicit 12-byte nonce, for known-answer tests.
void AeadSealNonce(MutBytes out, const Key& key, const std::array<uint8_t, 12>& nonce,
                   Bytes plain, Bytes ad);

// XChaCha20-Poly1305 for cookie replies.
void XAeadSeal(MutBytes out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce,
               Bytes plain, Bytes ad);
bool XAeadOpen(MutBytes out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce,
               Bytes sealed, Bytes ad);

// A ChaCha20-Poly1305 key for transport data. Sealing and opening keep no per-call state
// beyond the stack (the cipher's set-up is a copy of the key into registers), so any number
// of threads may seal or open with one key at once; the key is wiped when this goes away.
class TransportKey {
 public:
  explicit TransportKey(const Key& key) : key_(key) {}
  ~TransportKey() { SecureZero(key_); }
  TransportKey(const TransportKey&) = delete;
  TransportKey& operator=(const TransportKey&) = delete;

  // out holds len + 16 bytes; may alias plain.
  void Seal(uint8_t* out, uint64_t counter, const uint8_t* plain, size_t len) const;
  // out holds len - 16 bytes; may alias sealed. False on authentication failure, and then
  // nothing has been written to out.
  bool Open(uint8_t* out, uint64_t counter, const uint8_t* sealed, size_t len) const;

 private:
  Key key_;
};

// TAI64N label of a wall-clock time: 8 bytes of 2^62 + seconds, 4 bytes of nanoseconds,
// both big-endian, so that later times compare greater bytewise.
using Tai64n = std::array<uint8_t, 12>;
Tai64n MakeTai64n(int64_t unix_seconds, uint32_t nanoseconds);

}  // namespace veltrane::wg
