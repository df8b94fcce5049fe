#include "wireguard/keys.h"

#include <sodium.h>

#include <algorithm>

namespace veltrane::wg {

std::string KeyToBase64(const Key& key) {
  char out[sodium_base64_ENCODED_LEN(kKeySize, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::optional<Key> KeyFromBase64(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  Key k;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(k.data(), k.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != kKeySize || end != text.data() + text.size())
    return std::nullopt;
  // Only the canonical encoding of the 32 bytes is a key.
  if (KeyToBase64(k) != text) return std::nullopt;
  return k;
}

std::string KeyToHex(const Key& key) {
  char out[2 * kKeySize + 1];
  sodium_bin2hex(out, sizeof out, key.data(), key.size());
  std::string text(out);
  SecureZero(out, sizeof out);
  return text;
}

void AppendKeyHex(std::string& out, const Key& key) {
  char hex[2 * kKeySize + 1];
  sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
  SecureAppend(out, std::string_view(hex, 2 * kKeySize));
  SecureZero(hex, sizeof hex);
}

void SecureAppend(std::string& out, std::string_view text) {
  if (out.size() + text.size() > out.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(out.size() + text.size(), 2 * out.capacity()));
    bigger.append(out);
    SecureClear(out);
    out.swap(bigger);
  }
  out.append(text);
}

void SecureClear(std::string& s) {
  s.resize(s.capacity());
  SecureZero(s.data(), s.size());
  s.clear();
}

std::optional<Key> KeyFromHex(std::string_view text) {
  if (text.size() != 2 * kKeySize) return std::nullopt;
  Key k;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(k.data(), k.size(), text.data(), text.size(), nullptr, &len, &end) != 0 ||
      len != kKeySize || end != text.data() + text.size())
    return std::nullopt;
  return k;
}

}  // namespace veltrane::wg
