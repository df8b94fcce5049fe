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

// The replies are also sent later through the send queue (answers that wait on a directory);
// a reply is never paired with an answer of the controller.
struct AuthBrokerLoginRes : CommonHeader, Request<AuthBrokerLoginRes> {
  std::string Domain, Username, Role;
  bool Disable = false;
  std::string GetMessageId() const override { return {}; }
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

struct AuthBrokerUserListRes : CommonHeader, Request<AuthBrokerUserListRes> {
  std::int64_t DomainId = 0;
  std::string Timestamp;
  // null when no list was built (an error), [] when the directory listed nobody
  std::optional<std::vector<AuthBrokerUserEntry>> UserList;
  std::string GetMessageId() const override { return {}; }
  static void JsonFields(json::Fields<AuthBrokerUserListRes>& f) {
    f.embed<CommonHeader>()
        .field("domainId", &AuthBrokerUserListRes::DomainId)
        .field("timestamp", &AuthBrokerUserListRes::Timestamp)
        .field("userlist", &AuthBrokerUserListRes::UserList);
  }
};

}  // namespace veltrane::rpc
