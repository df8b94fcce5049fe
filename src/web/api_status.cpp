/*
 * Builds a fresh status record from sources the caller has already gathered. Names, role and
 * controller endpoint come from the configuration; state, virtual address and policies come from
 * the client snapshot.
 */
#include "web/api_status.h"

#include "util/format.h"

namespace veltrane::web {

std::string echoPublicAddress(const std::string& ip, std::int64_t port) { return Format("%s:%d", ip, port); }

std::shared_ptr<core::ApiStatus> apiClientStatus(const StatusSources& s) {
  auto a = std::make_shared<core::ApiStatus>();
  a->Name = s.config.Client.Name;
  a->Domain = s.config.Client.Domain;
  a->Role = core::RoleDisplayName(s.config.Client.Role);
  a->State = s.client.Status;
  a->VirtualIP = s.client.VirtualIP;
  a->Device = s.config.Wireguard.Device;
  a->ControllerAddress = s.config.Controller.Address;
  a->WgControllerKey = s.client.WgControllerKey;
  a->ControllerPort = s.config.Controller.Port;
  // An address received with the client parameters wins; the echo address with our listen port
  // only fills the gap.
  a->PublicAddress = !s.client.WgPublicAddress.empty() ? s.client.WgPublicAddress
                                                        : echoPublicAddress(s.echoPublicIP, s.listenPort);
  a->PublicKey = s.publicKey;
  // Both ages are measured against the same s.now, so they can be compared.
  a->TimeSinceLogin = core::timeSince(s.client.LoginTime, s.now);
  a->TimeSinceLastRecv = core::timeSince(s.client.LastRecvTime, s.now);
  for (const auto& p : s.client.Policies) {
    if (!p) continue;
    // A new object keeps the record from sharing policies with the snapshot.
    auto copy = std::make_shared<core::PolicyInfo>();
    copy->Name = p->Name;
    copy->Service = p->Service;
    copy->AllowedIPs = p->AllowedIPs;
    a->Policies.push_back(std::move(copy));
  }
  return a;
}

}  // namespace veltrane::web
