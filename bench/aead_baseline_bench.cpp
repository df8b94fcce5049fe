// Reference points for the transport AEAD, beside BM_TransportSeal/Open (OpenSSL EVP with a
// kept context): the same ChaCha20-Poly1305 seal/open through libsodium's one-shot calls, and
// OpenSSL's own figures as `openssl speed -evp chacha20-poly1305` measures them
// (BM_OpenSslSpeedStream: one message streamed in chunks, no nonce, no tag) and the least one
// sealed message costs through EVP (BM_OpenSslMessage: nonce, data, final; no tag read).
// The 64-byte rows show the fixed cost per packet, which batching cannot hide.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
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

// mode 0: the chunks of one endless message, as `openssl speed` runs it; 1: one message each.
void OpenSslChaCha(benchmark::State& state, int mode) {
  unsigned char key[32], nonce[12] = {};
  for (unsigned char& b : key) b = static_cast<unsigned char>(&b - key);
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> buf(len + 16, 0x42);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce, 1) <= 0)
    state.SkipWithError("ChaCha20-Poly1305 set-up failed");
  uint64_t counter = 0;
  int n = 0;
  for (auto _ : state) {
    if (mode == 1) {
      ++counter;
      std::memcpy(nonce + 4, &counter, sizeof counter);
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1);
    }
    EVP_CipherUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(len));
    if (mode == 1) EVP_CipherFinal_ex(ctx, buf.data() + len, &n);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void BM_OpenSslSpeedStream(benchmark::State& state) { OpenSslChaCha(state, 0); }
BENCHMARK(BM_OpenSslSpeedStream)->Arg(64)->Arg(1420)->Arg(9000);

void BM_OpenSslMessage(benchmark::State& state) { OpenSslChaCha(state, 1); }
BENCHMARK(BM_OpenSslMessage)->Arg(64)->Arg(1420)->Arg(9000);

}  // namespace
