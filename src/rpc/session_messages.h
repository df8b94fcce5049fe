#pragma once
// Login, client information, client parameters and logout.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/common.h"

namespace veltrane::rpc {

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

struct LogoutReq : CommonHeader, Request<LogoutReq> {
  bool Suspend = false;
  static void JsonFields(json::Fields<LogoutReq>& f) {
    f.embed<CommonHeader>().field("suspend", &LogoutReq::Suspend, kOmitEmpty);
  }
};

}  // namespace veltrane::rpc
