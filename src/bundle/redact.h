#pragma once
// Removing secrets from what the debug bundle holds: JSON records lose their secret members,
// free text (the log) gets every secret value masked.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace veltrane::bundle {

inline constexpr std::string_view kSecretMask = "*****";

// Whether a JSON key or "key=value" name names a secret: passwords, private and preshared keys,
// tokens, other secrets, and the firewall mark. Case-insensitive.
bool IsSecretKey(std::string_view key);

// Removes every member whose key IsSecretKey, in objects at any depth (arrays included).
void RemoveSecretMembers(boost::json::value& v);

// Masks, in free text: every occurrence of one of the known secret values (shorter than 4
// bytes are left, they would mask half the text), and the value after every secret key written
// as "key":"value", key=value or key: value.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& known);

}  // namespace veltrane::bundle
