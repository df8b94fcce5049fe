#include "devcontroller/wg_keypair.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace veltrane::devcontroller {

namespace {

std::string base64(const unsigned char* data, std::size_t len) {
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

WgKeyPair WgKeyPair::Generate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("X25519 key generation failed");
  unsigned char priv[32], pub[32];
  std::size_t privLen = sizeof priv, pubLen = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(key.get(), priv, &privLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen) != 1 || privLen != 32 || pubLen != 32)
    throw std::runtime_error("X25519 raw key export failed");
  return {base64(priv, privLen), base64(pub, pubLen)};
}

}  // namespace veltrane::devcontroller
