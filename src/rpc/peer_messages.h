#pragma once
// Peers, statistics, notifications, disconnect and host name resolution.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/common.h"
#include "rpc/session_messages.h"

namespace veltrane::rpc {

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

}  // namespace veltrane::rpc
