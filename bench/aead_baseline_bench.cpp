// Reference point for the transport AEAD: the same ChaCha20-Poly1305 seal/open through
// libsodium's one-shot calls, beside BM_TransportSeal/Open (OpenSSL EVP with a kept context).
// The 64-byte rows show the fixed cost per packet, which batching cannot hide.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void BM_SodiumSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  unsigned char key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
  randombytes_buf(key, sizeof key);
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> buf(len, 0x42), tag(crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce + 4, &counter, sizeof counter);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag.data(), nullptr, buf.data(),
                                                       len, nullptr, 0, nullptr, nonce, key);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_SodiumSeal)->Arg(64)->Arg(1420)->Arg(9000);

void BM_SodiumOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  unsigned char key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
  randombytes_buf(key, sizeof key);
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> sealed(len, 0x42), buf(len), tag(crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), tag.data(), nullptr, sealed.data(),
                                                     len, nullptr, 0, nullptr, nonce, key);
  for (auto _ : state) {
    int r = crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, sealed.data(), len,
                                                               tag.data(), nullptr, 0, nonce, key);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_SodiumOpen)->Arg(64)->Arg(1420);

}  // namespace
