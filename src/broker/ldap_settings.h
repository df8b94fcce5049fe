#pragma once
// The directory servers of an LDAP broker, built from the controller's parameter groups, and the
// check that marks each usable one.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker/auth_broker.h"
#include "util/error.h"

namespace veltrane::broker {

// One directory server: "ds_address", "ds_port", "secure_connection", "user", "password",
// "search_path", "user_rdn", any further keys of its group, and the check's "isvalid" marker.
using ServerSettings = std::map<std::string, std::string>;

// The keys every server needs, in the order they are checked.
const std::vector<std::string>& ldapMandatorySettings();

// One map per address: each group's "ds_address" is split at every comma (nothing trimmed,
// empty pieces kept); a group without "ds_address" gives no server. A later pair with the same
// key overwrites an earlier one.
std::vector<ServerSettings> buildServerSettings(const std::vector<AuthBrokerConfiguration>& configs);

// Walks the servers in order and marks each "isvalid" "true" until the first one with a missing
// or empty mandatory key, or a "secure_connection" that is neither a true nor a false word: that
// one is marked "false", the check stops there (later servers get no marker) and its failure is
// returned.
Error checkServerSettings(std::vector<ServerSettings>& servers, const std::vector<std::string>& mandatory);

// "1", "t", "T", "TRUE", "true", "True" -> true; "0", "f", "F", "FALSE", "false", "False" ->
// false; anything else -> nothing.
std::optional<bool> parseSecureFlag(const std::string& text);

// The value of `key`, or "" when absent.
std::string settingOf(const ServerSettings& s, const std::string& key);

// Clears the "password" value of every server.
void wipeServerPasswords(std::vector<ServerSettings>& servers);

}  // namespace veltrane::broker
