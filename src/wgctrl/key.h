#pragma once
// Key: a 32-byte Curve25519 key (private, public or preshared), as WireGuard uses them.
// Text forms: padded standard base64 (44 characters) for people and configuration files,
// lowercase hex (64 characters) on the configuration socket.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace veltrane::wgctrl {

class Key {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  Key() = default;  // all zero: "no key" on the configuration socket
  explicit Key(const Bytes& b) : bytes_(b) {}

  // 32 random bytes clamped as RFC 7748 prescribes for X25519 private keys.
  static std::pair<Key, Error> GeneratePrivate();
  // 32 random bytes, unclamped (preshared keys).
  static std::pair<Key, Error> GenerateRandom();

  // X25519(this, base point): the public key belonging to this private key.
  std::pair<Key, Error> PublicKey() const;

  std::string Base64() const;
  std::string Hex() const;
  bool IsZero() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  Bytes bytes_{};
};

// Padded standard base64 of exactly 32 bytes (44 characters, one '=' at the end). The two unused
// low bits of the last character are ignored, so a key stored by another encoder still parses.
std::pair<Key, Error> ParseKey(std::string_view base64);
// Exactly 64 hex digits, either case.
std::pair<Key, Error> ParseHexKey(std::string_view hex);

}  // namespace veltrane::wgctrl
