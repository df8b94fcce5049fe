#include "broker/ldap_broker.h"

#include "broker/ldap_connection.h"
#include "broker/secret.h"
#include "logging/logger.h"

namespace veltrane::broker {

using logging::Errorf;
using logging::Infof;

namespace {

bool usable(const ServerSettings& s) { return settingOf(s, "isvalid") == "true"; }

// Appends one server's failure to the texts collected over the servers tried so far.
void collect(std::string& collected, const Error& e, const char* retryLine) {
  if (!collected.empty()) collected += std::string("\n") + retryLine;
  collected += e.text();
}

}  // namespace

AuthBrokerLdap::~AuthBrokerLdap() { wipeServerPasswords(currentSettings_); }

std::pair<bool, Error> AuthBrokerLdap::Configure(const std::vector<AuthBrokerConfiguration>& configs) {
  mandatorySettings_ = ldapMandatorySettings();
  wipeServerPasswords(currentSettings_);
  currentSettings_ = buildServerSettings(configs);
  Error e = checkServerSettings(currentSettings_, mandatorySettings_);
  return {!e, e};
}

std::pair<AuthBrokerUserLoginResult, Error> AuthBrokerLdap::login(const ServerSettings& s, const AuthBrokerUser& user) {
  const std::string rdn = settingOf(s, "user_rdn");
  if (!isAttributeName(rdn)) {
    Error e = MakeError("invalid attribute name %q in user_rdn", rdn);
    Errorf("LDAP Broker: error checking user existence: %s", e);
    return {kLoginRefused, e};
  }
  auto [conn, err] = getLdapConnection(settingOf(s, "ds_address"), settingOf(s, "ds_port"),
                                       settingOf(s, "secure_connection"), settingOf(s, "user"),
                                       settingOf(s, "password"), options_);
  if (err) {
    Errorf("LDAP Broker: error binding readonly user: %s", err);
    return {kLoginRefused, err};
  }
  const std::string filter = "(&(objectClass=person)(" + rdn + "=" + escapeFilterValue(user.Username) + "))";
  auto [entries, searchErr] = conn->Search(settingOf(s, "search_path"), filter, "dn", false);
  if (searchErr) {
    Errorf("LDAP Broker: error checking user existence: %s", searchErr);
    return {kLoginRefused, searchErr};
  }
  if (entries.size() != 1) {
    Errorf("LDAP Broker: user does not exists, or more than one entry recovered");
    return {kUserNotUnique, Error()};
  }
  Infof("LDAP Broker: user found: %s", entries[0].dn);
  if (user.Password.empty()) return {kLoginRefused, Error()};
  if (Error bindErr = conn->Bind(entries[0].dn, user.Password)) {
    Errorf("LDAP Broker: user not authorized: %s", bindErr);
    return {kLoginRefused, Error()};
  }
  return {kLoginAccepted, Error()};
}

std::pair<AuthBrokerUserLoginResult, Error> AuthBrokerLdap::AuthenticateUser(AuthBrokerUser user) {
  std::string collected;
  for (const auto& s : currentSettings_) {
    const std::string address = settingOf(s, "ds_address");
    if (!usable(s)) {
      Infof("Authenticate user: not using server %s due to lack of configuration information. Trying to move to the "
            "next one if able.",
            address);
      continue;
    }
    Infof("Authenticate user: trying to authenticate '%s' against server %s...", user.Username, address);
    auto [result, err] = login(s, user);
    if (!err) {
      wipeSecret(user.Password);
      Infof("Authenticate User: login operation for user %s completed successfully", user.Username);
      return {result, Error()};
    }
    if (!collected.empty()) {
      Errorf("Authenticate user: error trying to login '%s' against server %s. Details: %s", user.Username, address, err);
    }
    collect(collected, err, "Login failed. Trying another server if available...");
  }
  wipeSecret(user.Password);
  return {kLoginRefused, MakeError("Unable to login user. Details: %s", collected)};
}

std::pair<std::vector<AuthBrokerUser>, Error> AuthBrokerLdap::getUserListFromServer(const ServerSettings& s,
                                                                                    const std::string& timestamp) {
  const std::string rdn = settingOf(s, "user_rdn");
  if (!isAttributeName(rdn)) {
    Error e = MakeError("invalid attribute name %q in user_rdn", rdn);
    Errorf("LDAP Broker: error checking user existence: %s", e);
    return {{}, e};
  }
  auto [conn, err] = getLdapConnection(settingOf(s, "ds_address"), settingOf(s, "ds_port"),
                                       settingOf(s, "secure_connection"), settingOf(s, "user"),
                                       settingOf(s, "password"), options_);
  if (err) {
    Errorf("LDAP Broker: error binding readonly user: %s", err);
    return {{}, err};
  }
  const std::string filter =
      "(&(|(objectClass=person)(objectClass=user))(modifyTimestamp>=" + escapeFilterValue(timestamp) + "))";
  // Paged, so that a directory whose size limit is below its number of users still lists them.
  auto [entries, searchErr] = conn->Search(settingOf(s, "search_path"), filter, rdn, true);
  if (searchErr) {
    Errorf("LDAP Broker: error checking user existence: %s", searchErr);
    return {{}, searchErr};
  }
  std::vector<AuthBrokerUser> users;
  users.reserve(entries.size());
  for (auto& e : entries) users.push_back(AuthBrokerUser{e.value, e.value, ""});
  return {std::move(users), Error()};
}

std::pair<std::vector<AuthBrokerUser>, Error> AuthBrokerLdap::GetUserList(const std::string& timestamp) {
  std::string collected;
  for (const auto& s : currentSettings_) {
    const std::string address = settingOf(s, "ds_address");
    if (!usable(s)) {
      Infof("Get user list: not using server %s due to lack of configuration information. Trying to move to the next "
            "one if able.",
            address);
      continue;
    }
    Infof("Get user list: trying to get user list from server %s...", address);
    auto [users, err] = getUserListFromServer(s, timestamp);
    if (!err) {
      Infof("Get user list: list of users retrieved successfully");
      return {std::move(users), Error()};
    }
    if (!collected.empty()) {
      Errorf("Get user list: error trying to get user list from server %s. Details: %s", address, err);
    }
    collect(collected, err, "User retrieval failed. Trying another server if available...");
  }
  return {{}, MakeError("Unable to get user list. Details: %s", collected)};
}

}  // namespace veltrane::broker
