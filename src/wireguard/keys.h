#pragma once
// Text forms of 32-byte keys: padded standard base64 (44 characters, what users and the
// controller see) and lower-case hex (what the UAPI protocol carries).
#include <optional>
#include <string>
#include <string_view>

#include "wireguard/crypto.h"

namespace veltrane::wg {

std::string KeyToBase64(const Key& key);
std::optional<Key> KeyFromBase64(std::string_view text);
std::string KeyToHex(const Key& key);
std::optional<Key> KeyFromHex(std::string_view text);

// Text that may hold secrets (UAPI requests and replies carry keys in hex). Growing a string
// copies it and frees the old buffer as it is; these move it to a larger buffer themselves and
// wipe the old one, and wipe the whole buffer when clearing.
void AppendKeyHex(std::string& out, const Key& key);
void SecureAppend(std::string& out, std::string_view text);
void SecureClear(std::string& s);

}  // namespace veltrane::wg
