#include "core/api_records.h"

#include "util/format.h"

namespace veltrane::core {

void ApiStatus::JsonFields(json::Fields<ApiStatus>& f) {
  using json::kOmitEmpty;
  f.field("name", &ApiStatus::Name, kOmitEmpty)
      .field("domain", &ApiStatus::Domain, kOmitEmpty)
      .field("role", &ApiStatus::Role, kOmitEmpty)
      .field("state", &ApiStatus::State, kOmitEmpty)
      .field("virtual_ip", &ApiStatus::VirtualIP, kOmitEmpty)
      .field("device", &ApiStatus::Device, kOmitEmpty)
      .field("controller_address", &ApiStatus::ControllerAddress, kOmitEmpty)
      .field("wg_controller_key", &ApiStatus::WgControllerKey, kOmitEmpty)
      .field("controller_port", &ApiStatus::ControllerPort, kOmitEmpty)
      .field("public_address", &ApiStatus::PublicAddress, kOmitEmpty)
      .field("public_key", &ApiStatus::PublicKey, kOmitEmpty)
      .field("time_since_login", &ApiStatus::TimeSinceLogin, kOmitEmpty)
      .field("time_since_lastrecv", &ApiStatus::TimeSinceLastRecv, kOmitEmpty)
      .field("apps", &ApiStatus::Policies, kOmitEmpty)
      .field("local_apps_deny", &ApiStatus::LocalAppsDeny, kOmitEmpty)
      .field("local_apps", &ApiStatus::LocalApps, kOmitEmpty);
}

void ApiPeer::JsonFields(json::Fields<ApiPeer>& f) {
  using json::kOmitEmpty;
  f.field("name", &ApiPeer::Name, kOmitEmpty)
      .field("enclaveId", &ApiPeer::EnclaveId, kOmitEmpty)
      .field("endpoint", &ApiPeer::Endpoint, kOmitEmpty)
      .field("virtual_ip", &ApiPeer::VirtualIP, kOmitEmpty)
      .field("local_ips", &ApiPeer::LocalIPs, kOmitEmpty)
      .field("uptime", &ApiPeer::Uptime, kOmitEmpty)
      .field("public_key", &ApiPeer::WgKey, kOmitEmpty)
      .field("allowed_ips", &ApiPeer::AllowedIPs, kOmitEmpty)
      .field("wg_ip_addr", &ApiPeer::WgIPAddress, kOmitEmpty)
      .field("wg_presharedkey", &ApiPeer::WgPresharedKey, kOmitEmpty)
      .field("wg_port", &ApiPeer::WgPort, kOmitEmpty)
      .field("rx_bytes", &ApiPeer::RxBytes, kOmitEmpty)
      .field("tx_bytes", &ApiPeer::TxBytes, kOmitEmpty)
      .field("last_handshake_secs", &ApiPeer::LastHandshakeSecs, kOmitEmpty)
      .field("status", &ApiPeer::Status, kOmitEmpty)
      .field("ping_succes", &ApiPeer::PingSuccessCount, kOmitEmpty)
      .field("ping_fail", &ApiPeer::PingFailedCount, kOmitEmpty)
      .field("ping_rtt", &ApiPeer::PingRTT, kOmitEmpty)
      .field("path_mtu", &ApiPeer::PathMtu, kOmitEmpty);
}

std::string timeSince(TimePoint t, TimePoint now) {
  if (t == TimePoint{}) return "";
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  return Format("%d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
}

std::string RoleDisplayName(const std::string& role) {
  if (role == "U") return "Client";
  if (role == "S") return "Gateway";
  return role;
}

}  // namespace veltrane::core
