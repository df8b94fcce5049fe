#include "wgctrl/key.h"

#include <openssl/rand.h>

#include "core/wg_keys.h"

namespace veltrane::wgctrl {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::pair<Key, Error> Key::GenerateRandom() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return {Key(), MakeError("wgctrl: random source failed")};
  }
  return {Key(b), Error()};
}

std::pair<Key, Error> Key::GeneratePrivate() {
  Bytes b{};
  if (Error err = core::GeneratePrivateKey(b)) return {Key(), err};
  return {Key(b), Error()};
}

std::pair<Key, Error> Key::PublicKey() const {
  Bytes pub{};
  if (Error err = core::PublicKeyOf(bytes_, pub)) return {Key(), err};
  return {Key(pub), Error()};
}

std::string Key::Base64() const { return core::KeyToBase64(bytes_); }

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
  Key::Bytes b{};
  if (Error err = core::KeyFromBase64(text, b)) return {Key(), err};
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
