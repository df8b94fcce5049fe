#pragma once
// Brokers that check a user's name and password against directories, and the factory that
// makes one from the kind and the parameter groups the controller sent.
//
// A broker object serves one request: it is created, asked once and dropped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace veltrane::broker {

struct AuthBrokerConfigurationPair {
  std::string Key;
  std::string Value;
  std::string text() const;  // "{key value}", the value of "password" masked
};

// One parameter group, in the order the controller sent it.
struct AuthBrokerConfiguration {
  std::vector<AuthBrokerConfigurationPair> ConfigValues;
  std::string text() const;  // "{[{k v} {k v}]}"
};

struct AuthBrokerUser {
  std::string Id;
  std::string Username;
  std::string Password;
};

// 0: the user exists once and the password is right; 1: refused, or no directory usable;
// 2: no entry, or more than one, for the name.
using AuthBrokerUserLoginResult = std::int64_t;
inline constexpr AuthBrokerUserLoginResult kLoginAccepted = 0;
inline constexpr AuthBrokerUserLoginResult kLoginRefused = 1;
inline constexpr AuthBrokerUserLoginResult kUserNotUnique = 2;

// What the directory connections need from the host; the daemon takes the defaults.
struct LdapOptions {
  // PEM bundle of the certificate authorities a directory's certificate must chain to.
  std::string caFile = "/etc/ssl/certs/ca-certificates.crt";
  std::chrono::milliseconds connectLimit{std::chrono::seconds(60)};
  // StartTLS, each bind and each search request (each page of a paged listing).
  std::chrono::milliseconds operationLimit{std::chrono::seconds(30)};
  int pageSize = 500;               // paged listings (RFC 2696)
  std::size_t maxListedUsers = 200000;  // a listing longer than this fails
};

class AuthBroker {
 public:
  virtual ~AuthBroker() = default;
  virtual std::pair<AuthBrokerUserLoginResult, Error> AuthenticateUser(AuthBrokerUser user) = 0;
  virtual std::pair<bool, Error> Configure(const std::vector<AuthBrokerConfiguration>& configs) = 0;
  virtual std::pair<std::vector<AuthBrokerUser>, Error> GetUserList(const std::string& timestamp) = 0;
  virtual void Test() = 0;
};

// "LDAP" (exactly) gives a configured directory broker; any other kind is an error.
std::pair<std::unique_ptr<AuthBroker>, Error> CreateAuthBroker(const std::string& kind,
                                                               const std::vector<AuthBrokerConfiguration>& configs,
                                                               const LdapOptions& options);

}  // namespace veltrane::broker
