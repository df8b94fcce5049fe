#include "wgctrl/key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace veltrane::wgctrl {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kBase64Len = 44;  // 4 * ceil(32 / 3)

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

}  // namespace

std::pair<Key, Error> Key::GenerateRandom() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return {Key(), MakeError("wgctrl: random source failed")};
  }
  return {Key(b), Error()};
}

std::pair<Key, Error> Key::GeneratePrivate() {
  auto [k, err] = GenerateRandom();
  if (err) return {Key(), err};
  Bytes b = k.bytes();
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
  return {Key(b), Error()};
}

std::pair<Key, Error> Key::PublicKey() const {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_.data(), bytes_.size()));
  if (!pkey) return {Key(), MakeError("wgctrl: cannot load X25519 private key")};
  Bytes pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return {Key(), MakeError("wgctrl: cannot derive X25519 public key")};
  }
  return {Key(pub), Error()};
}

std::string Key::Base64() const {
  std::string out;
  out.reserve(kBase64Len);
  std::size_t i = 0;
  for (; i + 3 <= kSize; i += 3) {
    std::uint32_t v = (bytes_[i] << 16) | (bytes_[i + 1] << 8) | bytes_[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // 32 = 3 * 10 + 2: two bytes remain, giving three characters and one '='.
  std::uint32_t v = (bytes_[i] << 16) | (bytes_[i + 1] << 8);
  out += kBase64Alphabet[(v >> 18) & 63];
  out += kBase64Alphabet[(v >> 12) & 63];
  out += kBase64Alphabet[(v >> 6) & 63];
  out += '=';
  return out;
}

std::string Key::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSize);
  for (std::uint8_t b : bytes_) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool Key::IsZero() const {
  std::uint8_t acc = 0;
  for (std::uint8_t b : bytes_) acc |= b;
  return acc == 0;
}

std::pair<Key, Error> ParseKey(std::string_view text) {
  if (text.size() != kBase64Len || text.back() != '=') {
    return {Key(), MakeError("invalid key: want %d characters of padded base64, got %d",
                             kBase64Len, text.size())};
  }
  Key::Bytes b{};
  std::size_t out = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i + 1 < kBase64Len; ++i) {
    int v = Base64Value(text[i]);
    if (v < 0) return {Key(), MakeError("invalid key: bad base64 character at %d", i)};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      b[out++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // 43 characters carry 258 bits: 256 key bits and two padding bits left in acc.
  return {Key(b), Error()};
}

std::pair<Key, Error> ParseHexKey(std::string_view hex) {
  if (hex.size() != 2 * Key::kSize) {
    return {Key(), MakeError("invalid key: want %d hex digits, got %d", 2 * Key::kSize,
                             hex.size())};
  }
  Key::Bytes b{};
  for (std::size_t i = 0; i < Key::kSize; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {Key(), MakeError("invalid key: bad hex digit near %d", 2 * i)};
    b[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {Key(b), Error()};
}

}  // namespace veltrane::wgctrl
