#include "core/wg_keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace veltrane::core {

namespace {

std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

Error GeneratePrivateKey(WgKey& out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error(OpenSslError("random source"));
  }
  out[0] &= 248;
  out[31] &= 127;
  out[31] |= 64;
  return {};
}

Error PublicKeyOf(const WgKey& priv, WgKey& out) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return Error(OpenSslError("X25519 private key"));
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return Error(OpenSslError("X25519 public key"));
  }
  return {};
}

std::string KeyToBase64(const WgKey& key) {
  unsigned char buf[4 * ((32 + 2) / 3) + 1];
  int n = EVP_EncodeBlock(buf, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

Error KeyFromBase64(std::string_view text, WgKey& out) {
  // 32 bytes take 43 characters and one "=" of padding.
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') {
    return MakeError("invalid key: wrong length %d", static_cast<int>(text.size()));
  }
  // EVP_DecodeBlock lets '=' and blanks through in places; a key is the alphabet alone.
  auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (!std::all_of(text.begin(), text.begin() + 43, base64)) return Error("invalid key: not base64");
  unsigned char buf[33];
  int n = EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char*>(text.data()), 44);
  if (n != 33) return Error("invalid key: not base64");
  // The last character carries 2 unused bits. They are ignored, as they always were here:
  // configuration files and controllers written by other encoders may have them set, and
  // refusing them would stop a node whose stored key worked before.
  std::copy(buf, buf + 32, out.begin());
  OPENSSL_cleanse(buf, sizeof buf);
  return {};
}

Error GenerateKeyPairBase64(std::string& priv, std::string& pub) {
  WgKey k, p;
  if (Error e = GeneratePrivateKey(k)) return e;
  if (Error e = PublicKeyOf(k, p)) return e;
  priv = KeyToBase64(k);
  pub = KeyToBase64(p);
  return {};
}

}  // namespace veltrane::core
