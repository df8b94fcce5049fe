#pragma once
// WireGuard keys: 32-byte Curve25519 keys, written as padded standard base64 (44 characters).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace veltrane::core {

using WgKey = std::array<std::uint8_t, 32>;

// A new private key: 32 bytes from the system's cryptographic source, clamped (RFC 7748).
Error GeneratePrivateKey(WgKey& out);

// The public key of a private key: X25519 of the key and the base point.
Error PublicKeyOf(const WgKey& priv, WgKey& out);

std::string KeyToBase64(const WgKey& key);

// Parses 44 characters of padded base64 that encode exactly 32 bytes; anything else is an error.
// The 2 unused low bits of the last character are ignored (a key spelt with them set is the
// same key), so keys stored by other encoders keep working.
Error KeyFromBase64(std::string_view text, WgKey& out);

// A fresh key pair as base64 texts.
Error GenerateKeyPairBase64(std::string& priv, std::string& pub);

}  // namespace veltrane::core
