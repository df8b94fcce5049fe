#pragma once
// AuthBrokerLdap: checks users against one or more LDAP directories (RFC 4511), tried in order.
#include <string>
#include <utility>
#include <vector>

#include "broker/auth_broker.h"
#include "broker/ldap_settings.h"

namespace veltrane::broker {

class AuthBrokerLdap : public AuthBroker {
 public:
  explicit AuthBrokerLdap(LdapOptions options) : options_(std::move(options)) {}
  ~AuthBrokerLdap() override;  // clears the service accounts' passwords

  // A user found once on the first usable server and bound with the given password gives 0;
  // a refused password or a name found zero or several times ends the search with 1 or 2.
  // Servers that fail are passed over; their errors are collected.
  std::pair<AuthBrokerUserLoginResult, Error> AuthenticateUser(AuthBrokerUser user) override;
  std::pair<bool, Error> Configure(const std::vector<AuthBrokerConfiguration>& configs) override;
  // The users of the first server that answers, changed at or after `timestamp`.
  std::pair<std::vector<AuthBrokerUser>, Error> GetUserList(const std::string& timestamp) override;
  void Test() override {}

  const std::vector<ServerSettings>& currentSettings() const { return currentSettings_; }

 private:
  std::pair<AuthBrokerUserLoginResult, Error> login(const ServerSettings& server, const AuthBrokerUser& user);
  std::pair<std::vector<AuthBrokerUser>, Error> getUserListFromServer(const ServerSettings& server,
                                                                      const std::string& timestamp);

  LdapOptions options_;
  std::vector<std::string> mandatorySettings_;
  std::vector<ServerSettings> currentSettings_;
};

}  // namespace veltrane::broker
