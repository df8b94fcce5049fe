// Primitives on top of OpenSSL 3 (BLAKE2s), libsodium (X25519, XChaCha20-Poly1305, random
// bytes) and our ChaCha20-Poly1305 kernels.
#include "wireguard/crypto.h"

#include "wireguard/aead_kernels.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace veltrane::wg {
namespace {

// Algorithms are fetched once; fetching is the slow part of OpenSSL 3 lookups.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  Algorithms() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!blake2s || !blake2s_mac) throw std::runtime_error("OpenSSL lacks BLAKE2s");
  }
};

const Algorithms& Algo() {
  static const Algorithms algorithms;
  return algorithms;
}

void Check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(what);
}

std::array<uint8_t, 12> ProtocolNonce(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

void SecureZero(void* p, size_t n) { sodium_memzero(p, n); }

bool ConstantTimeEqual(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  // Keep the comparison branch-free up to here.
  volatile uint8_t result = diff;
  return result == 0;
}

bool IsZero(Bytes a) {
  uint8_t acc = 0;
  for (uint8_t b : a) acc |= b;
  return acc == 0;
}

void RandomBytes(MutBytes out) {
  Algo();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomU32() {
  Algo();
  return randombytes_random();
}

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

// libsodium's X25519 costs half of OpenSSL's EVP route, which builds two key objects (and
// derives a public key nobody asked for) on every call; each handshake makes four of them.
Key PublicKeyOf(const Key& private_key) {
  Algo();  // libsodium picks its fastest implementation at initialisation
  Key pub{};
  Check(crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) == 0, "X25519 public key");
  return pub;
}

bool X25519(Key& shared, const Key& private_key, const Key& public_key) {
  Algo();
  // libsodium refuses low-order points and an all-zero result; either way the caller sees false.
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) != 0 ||
      IsZero(shared)) {
    SecureZero(shared);
    return false;
  }
  return true;
}

Hash Blake2s(std::initializer_list<Bytes> parts) {
  Hash out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Check(ctx != nullptr, "BLAKE2s context");
  bool ok = EVP_DigestInit_ex2(ctx, Algo().blake2s, nullptr) > 0;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) > 0;
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) > 0 && len == out.size();
  EVP_MD_CTX_free(ctx);
  Check(ok, "BLAKE2s");
  return out;
}

static void KeyedBlake2s(uint8_t* out, size_t outlen, Bytes key, std::initializer_list<Bytes> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algo().blake2s_mac);
  Check(ctx != nullptr, "BLAKE2s MAC context");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outlen),
                         OSSL_PARAM_construct_end()};
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) > 0;
  for (Bytes p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) > 0;
  size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out, &len, outlen) > 0 && len == outlen;
  EVP_MAC_CTX_free(ctx);
  Check(ok, "BLAKE2s MAC");
}

Mac Blake2sMac16(Bytes key, std::initializer_list<Bytes> parts) {
  Mac out;
  KeyedBlake2s(out.data(), out.size(), key, parts);
  return out;
}

Hash Blake2sKeyed32(Bytes key, Bytes data) {
  Hash out;
  KeyedBlake2s(out.data(), out.size(), key, {data});
  return out;
}

Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    Hash hk = Blake2s({key});
    std::memcpy(k.data(), hk.data(), hk.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlock> pad;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Check(ctx != nullptr, "BLAKE2s context");
  Hash inner;
  unsigned len = 0;
  bool ok = EVP_DigestInit_ex2(ctx, Algo().blake2s, nullptr) > 0 &&
            EVP_DigestUpdate(ctx, pad.data(), pad.size()) > 0;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) > 0;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) > 0;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  Hash out;
  ok = ok && EVP_DigestInit_ex2(ctx, Algo().blake2s, nullptr) > 0 &&
       EVP_DigestUpdate(ctx, pad.data(), pad.size()) > 0 &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) > 0 &&
       EVP_DigestFinal_ex(ctx, out.data(), &len) > 0;
  EVP_MD_CTX_free(ctx);
  SecureZero(k);
  SecureZero(pad);
  SecureZero(inner);
  Check(ok, "HMAC-BLAKE2s");
  return out;
}

void Kdf(const Hash& chaining_key, Bytes input, Hash* out1, Hash* out2, Hash* out3) {
  Hash prk = HmacBlake2s(chaining_key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hash t1 = HmacBlake2s(prk, {Bytes(&one, 1)});
  *out1 = t1;
  if (out2 || out3) {
    Hash t2 = HmacBlake2s(prk, {t1, Bytes(&two, 1)});
    if (out2) *out2 = t2;
    if (out3) *out3 = HmacBlake2s(prk, {t2, Bytes(&three, 1)});
    SecureZero(t2);
  }
  SecureZero(t1);
  SecureZero(prk);
}

void AeadSeal(MutBytes out, const Key& key, uint64_t counter, Bytes plain, Bytes ad) {
  auto nonce = ProtocolNonce(counter);
  aead::Seal(aead::ActiveKernel(), key.data(), nonce.data(), ad.data(), ad.size(), out.data(),
             plain.data(), plain.size(), out.data() + plain.size());
}

bool AeadOpen(MutBytes out, const Key& key, uint64_t counter, Bytes sealed, Bytes ad) {
  if (sealed.size() < kAeadTagSize) return false;
  const size_t len = sealed.size() - kAeadTagSize;
  auto nonce = ProtocolNonce(counter);
  return aead::Open(aead::ActiveKernel(), key.data(), nonce.data(), ad.data(), ad.size(),
                    out.data(), sealed.data(), len, sealed.data() + len);
}

void AeadSealNonce(MutBytes out, const Key& key, const std::array<uint8_t, 12>& nonce,
                   Bytes plain, Bytes ad) {
  aead::Seal(aead::ActiveKernel(), key.data(), nonce.data(), ad.data(), ad.size(), out.data(),
             plain.data(), plain.size(), out.data() + plain.size());
}

void XAeadSeal(MutBytes out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce,
               Bytes plain, Bytes ad) {
  Algo();
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &clen, plain.data(), plain.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(),
                                             key.data());
}

bool XAeadOpen(MutBytes out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce,
               Bytes sealed, Bytes ad) {
  Algo();
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

void TransportKey::Seal(uint8_t* out, uint64_t counter, const uint8_t* plain, size_t len) const {
  auto nonce = ProtocolNonce(counter);
  aead::Seal(aead::ActiveKernel(), key_.data(), nonce.data(), nullptr, 0, out, plain, len,
             out + len);
}

bool TransportKey::Open(uint8_t* out, uint64_t counter, const uint8_t* sealed, size_t len) const {
  if (len < kAeadTagSize) return false;
  auto nonce = ProtocolNonce(counter);
  return aead::Open(aead::ActiveKernel(), key_.data(), nonce.data(), nullptr, 0, out, sealed,
                    len - kAeadTagSize, sealed + len - kAeadTagSize);
}

Tai64n MakeTai64n(int64_t unix_seconds, uint32_t nanoseconds) {
  Tai64n t;
  uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(unix_seconds);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanoseconds >> (24 - 8 * i));
  return t;
}

}  // namespace veltrane::wg
