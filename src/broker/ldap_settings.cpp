/*
 * Turns parameter groups into one key-value map per directory host and checks those maps before
 * use. buildServerSettings gives each host of a group its own copy of the group's other values;
 * checkServerSettings then requires the mandatory keys and a readable secure flag, and stops at
 * the first server that fails. The maps hold passwords in clear text, so wipeServerPasswords has
 * to be called when they are no longer needed.
 */
#include "broker/ldap_settings.h"

#include "broker/secret.h"
#include "logging/logger.h"

namespace veltrane::broker {

namespace {

const std::string kAddressKey = "ds_address";
const std::string kSecureKey = "secure_connection";
const std::string kValidKey = "isvalid";

// "a,,b" gives "a", "" and "b". An empty string gives one empty piece, so the result always has at
// least one element.
std::vector<std::string> splitAtCommas(const std::string& s) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

const std::vector<std::string>& ldapMandatorySettings() {
  static const std::vector<std::string> keys = {"user",   "password",    "ds_address", "ds_port",
                                                "secure_connection", "search_path", "user_rdn"};
  return keys;
}

std::vector<ServerSettings> buildServerSettings(const std::vector<AuthBrokerConfiguration>& configs) {
  std::vector<ServerSettings> servers;
  for (const auto& group : configs) {
    // The first address pair of the group counts. The copy loop below leaves out every pair with
    // that key, so further ones have no effect.
    const AuthBrokerConfigurationPair* address = nullptr;
    for (const auto& pair : group.ConfigValues) {
      if (pair.Key == kAddressKey) {
        address = &pair;
        break;
      }
    }
    if (!address) continue;
    ServerSettings common;
    for (const auto& pair : group.ConfigValues) {
      if (pair.Key != kAddressKey) common[pair.Key] = pair.Value;
    }
    // An address of "h1,h2" with port "389" makes two maps that differ only in their address.
    for (auto& host : splitAtCommas(address->Value)) {
      ServerSettings s = common;
      s[kAddressKey] = std::move(host);
      servers.push_back(std::move(s));
    }
    // Each server has its own copy of the password by now, so the shared one is wiped before it
    // goes out of scope.
    if (auto it = common.find("password"); it != common.end()) wipeSecret(it->second);
  }
  return servers;
}

Error checkServerSettings(std::vector<ServerSettings>& servers, const std::vector<std::string>& mandatory) {
  if (servers.empty()) {
    return Error("LDAP Broker has not been configured: no settings present. Configure function must be called first");
  }
  for (auto& s : servers) {
    Error failure;
    for (const auto& key : mandatory) {
      const auto it = s.find(key);
      if (it == s.end()) {
        failure = MakeError("Mandatory parameter not found in settings: %s", key);
      } else if (it->second.empty()) {
        failure = MakeError("Mandatory parameter '%s' present, but no value provided.", key);
      }
      if (failure) break;
    }
    // A word that is neither true nor false must not quietly mean clear text: the service
    // account's and the users' passwords would cross the network unencrypted.
    if (!failure && !parseSecureFlag(s[kSecureKey])) {
      failure = MakeError("Parameter '%s' has the value %q, which is neither true nor false.", kSecureKey, s[kSecureKey]);
      logging::Errorf("LDAP Broker: server %s not usable: %v", s[kAddressKey], failure);
    }
    if (failure) {
      s[kValidKey] = "false";
      return failure;
    }
    s[kValidKey] = "true";
  }
  return Error();
}

// Other spellings such as "tRUE" or "yes" give nothing, which checkServerSettings turns into a
// failure.
std::optional<bool> parseSecureFlag(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

std::string settingOf(const ServerSettings& s, const std::string& key) {
  const auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// The key stays in the map with an empty value, so a later check that requires it reports a
// password without a value, not a missing one.
void wipeServerPasswords(std::vector<ServerSettings>& servers) {
  for (auto& s : servers) {
    if (auto it = s.find("password"); it != s.end()) wipeSecret(it->second);
  }
}

}  // namespace veltrane::broker
