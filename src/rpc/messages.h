#pragma once
// The records of the controller protocol: one JSON object per WebSocket text message, its kind
// in "cmd", its message id in "msgid". Keys, their order and which are left out when empty are
// declared once per record (see util/json_record.h).
//
// Records the daemon sends as requests derive from Request<Self>, which gives them the
// RPCMessageIdentifiable interface the send queue carries.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.h"

namespace veltrane::rpc {

using json::kAlways;
using json::kOmitEmpty;

// A request the daemon puts on the send queue. GetMessageId is the id a reply is paired by
// (empty: never paired); ToJson is the record's wire form.
class RPCMessageIdentifiable {
 public:
  virtual ~RPCMessageIdentifiable() = default;
  virtual std::string GetMessageId() const = 0;
  virtual std::string ToJson() const = 0;
};

struct CommonHeader {
  std::string Cmd;
  std::string MsgId;
  std::string Token;
  std::int64_t Status = 0;  // 0 is success
  std::string StatusText;
  static void JsonFields(json::Fields<CommonHeader>& f) {
    f.field("cmd", &CommonHeader::Cmd)
        .field("msgid", &CommonHeader::MsgId)
        .field("token", &CommonHeader::Token, kOmitEmpty)
        .field("status", &CommonHeader::Status, kOmitEmpty)
        .field("text", &CommonHeader::StatusText, kOmitEmpty);
  }
};

template <class Self>
class Request : public RPCMessageIdentifiable {
 public:
  std::string GetMessageId() const override { return static_cast<const Self&>(*this).MsgId; }
  std::string ToJson() const override { return json::Encode(static_cast<const Self&>(*this)); }
};

struct LoginReq : CommonHeader, Request<LoginReq> {
  std::string Name, Domain, Role, DeviceId, Password, NextPassword, Version, OS, Arch;
  static void JsonFields(json::Fields<LoginReq>& f) {
    f.embed<CommonHeader>()
        .field("name", &LoginReq::Name)
        .field("domain", &LoginReq::Domain)
        .field("role", &LoginReq::Role, kOmitEmpty)
        .field("device_id", &LoginReq::DeviceId, kOmitEmpty)
        .field("pass", &LoginReq::Password)
        .field("next_pass", &LoginReq::NextPassword, kOmitEmpty)
        .field("version", &LoginReq::Version, kOmitEmpty)
        .field("os", &LoginReq::OS, kOmitEmpty)
        .field("arch", &LoginReq::Arch, kOmitEmpty);
  }
};

// Its own "token" hides the header's: a decoded reply has the token here, not in the header.
struct LoginResp : CommonHeader {
  std::string Token, WgControllerKey, VirtualIP;
  bool RequirePassword = false;
  static void JsonFields(json::Fields<LoginResp>& f) {
    f.embed<CommonHeader>()
        .field("token", &LoginResp::Token, kOmitEmpty)
        .field("wg_controller_key", &LoginResp::WgControllerKey, kOmitEmpty)
        .field("vip", &LoginResp::VirtualIP, kOmitEmpty)
        .field("require_password", &LoginResp::RequirePassword, kOmitEmpty);
  }
};

struct ClientInfoReq : CommonHeader, Request<ClientInfoReq> {
  std::string Capabilities;
  std::uint64_t MaxTunnels = 0;
  std::string WgKey, WgIPAddress;
  std::int64_t WgPort = 0;
  std::string PublicIP;
  std::vector<std::string> LocalIPs;
  static void JsonFields(json::Fields<ClientInfoReq>& f) {
    f.embed<CommonHeader>()
        .field("cap", &ClientInfoReq::Capabilities, kOmitEmpty)
        .field("max_tunnels", &ClientInfoReq::MaxTunnels)
        .field("wg_key", &ClientInfoReq::WgKey, kOmitEmpty)
        .field("wg_ipaddress", &ClientInfoReq::WgIPAddress, kOmitEmpty)
        .field("wg_port", &ClientInfoReq::WgPort, kOmitEmpty)
        .field("public_ip", &ClientInfoReq::PublicIP, kOmitEmpty)
        .field("local_ip", &ClientInfoReq::LocalIPs, kOmitEmpty);
  }
};

struct Policy {
  std::string Name, Service, AllowedIPs, TimeSchedule, AllowedGeoZones;
  static void JsonFields(json::Fields<Policy>& f) {
    f.field("name", &Policy::Name, kOmitEmpty)
        .field("service", &Policy::Service, kOmitEmpty)
        .field("allowed_ips", &Policy::AllowedIPs, kOmitEmpty)
        .field("time_schedule", &Policy::TimeSchedule, kOmitEmpty)
        .field("allowed_geozones", &Policy::AllowedGeoZones, kOmitEmpty);
  }
};

struct LocalApps {
  std::string AppName, Package;
  static void JsonFields(json::Fields<LocalApps>& f) {
    f.field("app_name", &LocalApps::AppName, kOmitEmpty).field("package", &LocalApps::Package, kOmitEmpty);
  }
};

// Does not embed the header: it repeats its keys, with "status" always written.
struct ClientParamsResponse {
  std::string Cmd, MsgId, Token;
  std::int64_t Status = 0;
  std::string StatusText, WgPublicAddress, VirtualIP;
  std::vector<std::shared_ptr<Policy>> Policies;  // an entry may be null
  std::string SourceNetwork;
  bool EnableRoaming = false;
  std::int64_t TerminatePeerTimeoutSeconds = 0;
  bool LocalAppsDeny = false;
  std::vector<std::shared_ptr<rpc::LocalApps>> LocalApps;
  static void JsonFields(json::Fields<ClientParamsResponse>& f) {
    using R = ClientParamsResponse;
    f.field("cmd", &R::Cmd)
        .field("msgid", &R::MsgId)
        .field("token", &R::Token, kOmitEmpty)
        .field("status", &R::Status)
        .field("text", &R::StatusText, kOmitEmpty)
        .field("wg_public_ip", &R::WgPublicAddress, kOmitEmpty)
        .field("vip", &R::VirtualIP, kOmitEmpty)
        .field("apps", &R::Policies, kOmitEmpty)
        .field("src_network", &R::SourceNetwork, kOmitEmpty)
        .field("enable_roaming", &R::EnableRoaming, kOmitEmpty)
        .field("terminate_peer_timeout", &R::TerminatePeerTimeoutSeconds, kOmitEmpty)
        .field("local_apps_deny", &R::LocalAppsDeny, kOmitEmpty)
        .field("local_apps", &R::LocalApps, kOmitEmpty);
  }
};

struct PeerInfoReq : CommonHeader, Request<PeerInfoReq> {
  Policy App;
  static void JsonFields(json::Fields<PeerInfoReq>& f) {
    f.embed<CommonHeader>().field("app", &PeerInfoReq::App);
  }
};

struct PeerInfoResp : CommonHeader {
  bool UpdatePeer = false;
  std::string PeerName, EnclaveId, Role;
  bool Initiate = false;
  std::string WgKey, WgPresharedKey, WgIPAddress;
  std::int64_t WgPort = 0;
  std::string VirtualIP, PublicIP, Capabilities;
  std::vector<std::string> LocalIPs, AllowedIPs, PeerAllowedIPs;
  static void JsonFields(json::Fields<PeerInfoResp>& f) {
    using R = PeerInfoResp;
    f.embed<CommonHeader>()
        .field("update_peer", &R::UpdatePeer, kOmitEmpty)
        .field("peer_name", &R::PeerName, kOmitEmpty)
        .field("eid", &R::EnclaveId, kOmitEmpty)
        .field("role", &R::Role, kOmitEmpty)
        .field("initiate", &R::Initiate, kOmitEmpty)
        .field("wg_key", &R::WgKey, kOmitEmpty)
        .field("wg_presharedkey", &R::WgPresharedKey, kOmitEmpty)
        .field("wg_ipaddress", &R::WgIPAddress, kOmitEmpty)
        .field("wg_port", &R::WgPort, kOmitEmpty)
        .field("vip", &R::VirtualIP, kOmitEmpty)
        .field("public_ip", &R::PublicIP, kOmitEmpty)
        .field("cap", &R::Capabilities, kOmitEmpty)
        .field("local_ip", &R::LocalIPs, kOmitEmpty)
        .field("allowed_ips", &R::AllowedIPs, kOmitEmpty)
        .field("peer_allowed_ips", &R::PeerAllowedIPs, kOmitEmpty);
  }
};

// Carries a message id on the wire but is never paired with a reply.
struct Keepalive : CommonHeader, Request<Keepalive> {
  std::string GetMessageId() const override { return {}; }
  static void JsonFields(json::Fields<Keepalive>& f) { f.embed<CommonHeader>(); }
};

struct StatEntry {
  std::string Name, EnclaveId;
  std::int64_t RxBytes = 0, TxBytes = 0;
  static void JsonFields(json::Fields<StatEntry>& f) {
    f.field("name", &StatEntry::Name, kOmitEmpty)
        .field("eid", &StatEntry::EnclaveId, kOmitEmpty)
        .field("rx", &StatEntry::RxBytes, kOmitEmpty)
        .field("tx", &StatEntry::TxBytes, kOmitEmpty);
  }
};

struct StatsReq : CommonHeader, Request<StatsReq> {
  std::uint64_t RxBPS = 0, TxBPS = 0, CPUAvailPercent = 0, MemAvailKB = 0, MemTotalKB = 0;
  std::uint64_t NumTunnels = 0;
  std::vector<std::shared_ptr<StatEntry>> Stats;
  static void JsonFields(json::Fields<StatsReq>& f) {
    using R = StatsReq;
    f.embed<CommonHeader>()
        .field("rx", &R::RxBPS, kOmitEmpty)
        .field("tx", &R::TxBPS, kOmitEmpty)
        .field("cpu_avail", &R::CPUAvailPercent, kOmitEmpty)
        .field("mem_avail", &R::MemAvailKB, kOmitEmpty)
        .field("mem_total", &R::MemTotalKB, kOmitEmpty)
        .field("num_tunnels", &R::NumTunnels)
        .field("stats", &R::Stats, kOmitEmpty);
  }
};

struct LogoutReq : CommonHeader, Request<LogoutReq> {
  bool Suspend = false;
  static void JsonFields(json::Fields<LogoutReq>& f) {
    f.embed<CommonHeader>().field("suspend", &LogoutReq::Suspend, kOmitEmpty);
  }
};

struct ControllerNotify : CommonHeader, Request<ControllerNotify> {
  std::string NotifyType, ServiceName, EnclaveId, PeerStatus;
  static void JsonFields(json::Fields<ControllerNotify>& f) {
    using R = ControllerNotify;
    f.embed<CommonHeader>()
        .field("notify_type", &R::NotifyType, kOmitEmpty)
        .field("service_name", &R::ServiceName, kOmitEmpty)
        .field("eid", &R::EnclaveId, kOmitEmpty)
        .field("peer_status", &R::PeerStatus, kOmitEmpty);
  }
};

struct ClientNotify : CommonHeader {
  std::string NotifyType, ServiceName, EnclaveId;
  static void JsonFields(json::Fields<ClientNotify>& f) {
    f.embed<CommonHeader>()
        .field("notify_type", &ClientNotify::NotifyType, kOmitEmpty)
        .field("service_name", &ClientNotify::ServiceName, kOmitEmpty)
        .field("eid", &ClientNotify::EnclaveId, kOmitEmpty);
  }
};

struct DisconnectionReq : CommonHeader {
  std::string WgKey;
  static void JsonFields(json::Fields<DisconnectionReq>& f) {
    f.embed<CommonHeader>().field("wg_key", &DisconnectionReq::WgKey, kOmitEmpty);
  }
};

struct FqdnResolutionReq : CommonHeader {
  std::string ServiceName, DomainName;
  std::vector<std::string> Fqdns;
  static void JsonFields(json::Fields<FqdnResolutionReq>& f) {
    f.embed<CommonHeader>()
        .field("serviceName", &FqdnResolutionReq::ServiceName)
        .field("domainName", &FqdnResolutionReq::DomainName)
        .field("fqdns", &FqdnResolutionReq::Fqdns);
  }
};

struct FqdnPair {
  std::string Fqdn;
  std::optional<std::vector<std::string>> IpAddr;  // "[]" for a name that did not resolve
  static void JsonFields(json::Fields<FqdnPair>& f) {
    f.field("fqdn", &FqdnPair::Fqdn).field("ipaddr", &FqdnPair::IpAddr);
  }
};

struct FqdnResolutionResp : CommonHeader {
  std::string ServiceName, DomainName;
  std::vector<FqdnPair> Fqdns;  // null when there are none
  static void JsonFields(json::Fields<FqdnResolutionResp>& f) {
    f.embed<CommonHeader>()
        .field("serviceName", &FqdnResolutionResp::ServiceName)
        .field("domainName", &FqdnResolutionResp::DomainName)
        .field("fqdns", &FqdnResolutionResp::Fqdns);
  }
};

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
