#include "broker/auth_broker.h"

#include "broker/ldap_broker.h"
#include "logging/logger.h"
#include "util/json_obfuscate.h"

namespace veltrane::broker {

std::string AuthBrokerConfigurationPair::text() const {
  return "{" + Key + " " + (Key == "password" ? std::string(json::kMask) : Value) + "}";
}

std::string AuthBrokerConfiguration::text() const { return "{" + ToText(ConfigValues) + "}"; }

std::pair<std::unique_ptr<AuthBroker>, Error> CreateAuthBroker(const std::string& kind,
                                                               const std::vector<AuthBrokerConfiguration>& configs,
                                                               const LdapOptions& options) {
  if (kind == "LDAP") {
    logging::Infof("Create authentication broker: creating broker of type '%s'", kind);
    auto broker = std::make_unique<AuthBrokerLdap>(options);
    broker->Configure(configs);  // servers with incomplete settings are skipped when used
    return {std::move(broker), Error()};
  }
  logging::Errorf("Create authentication broker: no broker found for type %s", kind);
  return {nullptr, MakeError("Create authentication broker: no broker found for type %v", kind)};
}

}  // namespace veltrane::broker
