#pragma once
// A WireGuard (X25519) key pair, as the padded base64 texts that travel in controller messages.
#include <string>

namespace veltrane::devcontroller {

struct WgKeyPair {
  std::string privateKey, publicKey;
  static WgKeyPair Generate();  // throws std::runtime_error when OpenSSL fails
};

}  // namespace veltrane::devcontroller
