// Reference points for the transport AEAD, beside BM_TransportSeal/Open (our ChaCha20-Poly1305
// kernels) at the same sizes:
//   BM_OpenSslSeal/Open    OpenSSL EVP per message with a context keyed once: nonce, data,
//                          final and tag, the least a whole sealed or opened message costs there.
//   BM_OpenSslSpeedStream  what `openssl speed -evp chacha20-poly1305` measures: the chunks of
//                          one endless message, no nonce, no tag.
//   BM_SodiumSeal/Open     libsodium's one-shot detached calls.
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
BENCHMARK(BM_SodiumOpen)->Arg(64)->Arg(1420)->Arg(9000);

EVP_CIPHER_CTX* KeyedContext(benchmark::State& state, int enc) {
  unsigned char key[32];
  for (unsigned char& b : key) b = static_cast<unsigned char>(&b - key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr, enc) <= 0)
    state.SkipWithError("ChaCha20-Poly1305 set-up failed");
  return ctx;
}

// One sealed message per iteration: nonce, data, final, tag.
void BM_OpenSslSeal(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> buf(len + 16, 0x42);
  EVP_CIPHER_CTX* ctx = KeyedContext(state, 1);
  unsigned char nonce[12] = {};
  uint64_t counter = 0;
  int n = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce + 4, &counter, sizeof counter);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1);
    EVP_CipherUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(len));
    EVP_CipherFinal_ex(ctx, buf.data() + len, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + len);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_OpenSslSeal)->Arg(64)->Arg(1420)->Arg(9000);

// One opened message per iteration, out of place like BM_TransportOpen: nonce, tag, data, final.
void BM_OpenSslOpen(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> sealed(len + 16, 0x42), buf(len + 16);
  unsigned char nonce[12] = {};
  int n = 0;
  EVP_CIPHER_CTX* seal = KeyedContext(state, 1);
  EVP_CipherInit_ex(seal, nullptr, nullptr, nullptr, nonce, 1);
  EVP_CipherUpdate(seal, sealed.data(), &n, sealed.data(), static_cast<int>(len));
  EVP_CipherFinal_ex(seal, sealed.data() + len, &n);
  EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + len);
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX* ctx = KeyedContext(state, 0);
  for (auto _ : state) {
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0);
    EVP_CipherUpdate(ctx, buf.data(), &n, sealed.data(), static_cast<int>(len));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + len);
    bool ok = EVP_CipherFinal_ex(ctx, buf.data() + len, &n) > 0;
    if (!ok) state.SkipWithError("OpenSSL refused its own message");
    benchmark::DoNotOptimize(ok);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_OpenSslOpen)->Arg(64)->Arg(1420)->Arg(9000);

// The chunks of one endless message, as `openssl speed` runs it.
void BM_OpenSslSpeedStream(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> buf(len + 16, 0x42);
  EVP_CIPHER_CTX* ctx = KeyedContext(state, 1);
  unsigned char nonce[12] = {};
  EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1);
  int n = 0;
  for (auto _ : state) {
    EVP_CipherUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(len));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_OpenSslSpeedStream)->Arg(64)->Arg(1420)->Arg(9000);

}  // namespace
