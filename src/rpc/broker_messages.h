#pragma once
// The authentication broker's requests and replies.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/common.h"

namespace veltrane::rpc {

using AuthType = std::string;

struct AuthBrokerParamEntry {
  std::string Key, Value;
  static void JsonFields(json::Fields<AuthBrokerParamEntry>& f) {
    f.field("key", &AuthBrokerParamEntry::Key).field("value", &AuthBrokerParamEntry::Value);
  }
};

struct AuthBrokerEnableReq : CommonHeader {
  AuthType Type;
  std::vector<std::vector<AuthBrokerParamEntry>> Parameters;
  static void JsonFields(json::Fields<AuthBrokerEnableReq>& f) {
    f.embed<CommonHeader>()
        .field("type", &AuthBrokerEnableReq::Type)
        .field("parameters", &AuthBrokerEnableReq::Parameters);
  }
};

struct AuthBrokerLoginReq : CommonHeader {
  std::string Domain, Username, Password;
  static void JsonFields(json::Fields<AuthBrokerLoginReq>& f) {
    f.embed<CommonHeader>()
        .field("domain", &AuthBrokerLoginReq::Domain)
        .field("user", &AuthBrokerLoginReq::Username)
        .field("password", &AuthBrokerLoginReq::Password);
  }
};

struct AuthBrokerLoginRes : CommonHeader {
  std::string Domain, Username, Role;
  bool Disable = false;
  static void JsonFields(json::Fields<AuthBrokerLoginRes>& f) {
    f.embed<CommonHeader>()
        .field("domain", &AuthBrokerLoginRes::Domain)
        .field("name", &AuthBrokerLoginRes::Username)
        .field("role", &AuthBrokerLoginRes::Role)
        .field("disable", &AuthBrokerLoginRes::Disable, kOmitEmpty);
  }
};

struct AuthBrokerUserListReq : CommonHeader {
  std::int64_t DomainId = 0;
  std::string Timestamp;
  static void JsonFields(json::Fields<AuthBrokerUserListReq>& f) {
    f.embed<CommonHeader>()
        .field("domainId", &AuthBrokerUserListReq::DomainId)
        .field("timestamp", &AuthBrokerUserListReq::Timestamp);
  }
};

struct AuthBrokerUserEntry {
  std::string Username, Id;
  static void JsonFields(json::Fields<AuthBrokerUserEntry>& f) {
    f.field("user", &AuthBrokerUserEntry::Username).field("id", &AuthBrokerUserEntry::Id);
  }
};

struct AuthBrokerUserListRes : CommonHeader {
  std::int64_t DomainId = 0;
  std::string Timestamp;
  std::vector<AuthBrokerUserEntry> UserList;  // null when there are none
  static void JsonFields(json::Fields<AuthBrokerUserListRes>& f) {
    f.embed<CommonHeader>()
        .field("domainId", &AuthBrokerUserListRes::DomainId)
        .field("timestamp", &AuthBrokerUserListRes::Timestamp)
        .field("userlist", &AuthBrokerUserListRes::UserList);
  }
};

}  // namespace veltrane::rpc
