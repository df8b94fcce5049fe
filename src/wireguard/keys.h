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

}  // namespace veltrane::wg
