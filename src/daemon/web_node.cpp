#include "daemon/web_node.h"

#include "controller/public_ip.h"
#include "core/capacity.h"
#include "core/client.h"
#include "core/config.h"
#include "daemon/explain.h"
#include "hostnet/route_lookup.h"
#include "health/warning_codes.h"
#include "tunnels/api_peer.h"
#include "tunnels/peer_table.h"
#include "tunnels/wg_config.h"
#include "web/api_status.h"

namespace veltrane::daemon {

std::shared_ptr<core::ApiStatus> daemonClientStatus(const tunnels::WireGuard& wg,
                                                    const core::ClientData& clientData) {
  return web::apiClientStatus(web::StatusSources{core::Config, clientData.Snapshot(), wg.WgGetMyPublicKey(),
                                                 controller::myPublicIP(), wg.WgListenPort()});
}

web::StatusView DaemonWebNode::Status() {
  return web::StatusView{daemonClientStatus(wg_, clientData_), core::Config.Client.Role,
                         web::echoPublicAddress(controller::myPublicIP(), wg_.WgListenPort())};
}

std::vector<web::PeerView> DaemonWebNode::Peers() {
  // WireGuard first, then the table's copy; each peer is read under its own lock only.
  std::map<std::string, tunnels::WgPeer> wg = wg_.WgGetPeers();
  auto now = tunnels::PeerData::Clock::now();
  std::vector<web::PeerView> out;
  for (const std::shared_ptr<tunnels::Peer>& p : tunnels::PeerList(tunnels_)) {
    tunnels::PeerData d = p->Snapshot();
    if (d.Name.empty()) continue;
    web::PeerView v;
    v.record = tunnels::getPeerStatus(d, wg, now);
    if (auto it = wg.find(d.WgKey); it != wg.end()) {
      v.wireguardKnows = true;
      v.handshakeSeen = it->second.LastHandshakeTime != std::chrono::system_clock::time_point{};
    }
    out.push_back(std::move(v));
  }
  return out;
}

web::WireGuardView DaemonWebNode::WireGuard() {
  web::WireGuardView v;
  for (const tunnels::WgDevice& d : wg_.WgGetDevices()) v.devices.push_back({d.Name, d.Port, d.PublicKey});
  auto now = std::chrono::system_clock::now();
  for (const auto& [key, p] : wg_.WgGetPeers()) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - p.LastHandshakeTime).count();
    v.peers.push_back({p.DeviceName, p.Endpoint, p.PublicKey, p.AllowedIPs, p.RxBytes, p.TxBytes, age});
  }
  return v;
}

web::NodeCounters DaemonWebNode::Counters() {
  core::ClientFields c = clientData_.Snapshot();
  web::NodeCounters n;
  n.state = c.Status;
  n.loginTime = c.LoginTime;
  n.lastRecvTime = c.LastRecvTime;
  for (const auto& p : tunnels::PeerList(tunnels_))
    if (!p->Name().empty()) ++n.tunnels;
  n.capacity = static_cast<std::int64_t>(core::tunnelCapacity());
  if (auto left = grace_.TimeLeft()) n.outageGraceLeftSeconds = left->count();
  return n;
}

web::ExplainRecord DaemonWebNode::Explain(const web::ExplainQuery& query) {
  ExplainInputs in;
  in.role = core::Config.Client.Role;
  in.device = core::GetDeviceName();
  in.route = hostnet::LookupRoute(query.dest);
  in.policies = clientData_.Policies();
  if (in.role == "S") in.ufwRules = ufwJournal_.Entries();
  // WireGuard first, then each peer under its own lock only, as Peers() does.
  std::map<std::string, tunnels::WgPeer> wg = wg_.WgGetPeers();
  for (const std::shared_ptr<tunnels::Peer>& p : tunnels::PeerList(tunnels_)) {
    tunnels::PeerData d = p->Snapshot();
    if (d.Name.empty()) continue;
    ExplainPeer e;
    e.name = d.Name;
    e.role = d.Role;
    e.status = d.Status;
    e.statusSince = d.StatusSince;
    e.virtualIP = d.VirtualIP;
    if (auto it = wg.find(d.WgKey); it != wg.end()) {
      e.inWireGuard = true;
      e.lastHandshake = it->second.LastHandshakeTime;
      for (std::string_view rest = it->second.AllowedIPs; !rest.empty();) {
        std::size_t comma = rest.find(", ");
        if (auto [prefix, err] = ParseIpPrefix(rest.substr(0, comma)); !err) e.wireguardAllowed.push_back(prefix);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
      }
      if (it->second.PathMtu > 0) e.pathMtu = it->second.PathMtu;
    }
    e.pingSuccess = d.PingSuccessCount;
    e.pingFailed = d.PingFailedCount;
    e.totalRTT = d.TotalRTT;
    in.peers.push_back(std::move(e));
  }
  in.now = std::chrono::system_clock::now();
  return daemon::Explain(query, in);
}

web::HealthView DaemonWebNode::Health() {
  web::HealthView v;
  for (const health::Warning& w : warnings_.Snapshot()) {
    v.warnings.push_back(web::WarningView{w.code, w.subject, std::string(health::SeverityName(w.severity)), w.text,
                                          w.cutsConnectivity, w.since});
  }
  v.codes.assign(health::kWarningCodes.begin(), health::kWarningCodes.end());
  return v;
}


// A local disconnect or logout is the operator's word against the saved state as well: a later
// start must not bring the tunnels back from it.
void DaemonWebNode::Disconnect() {
  savedState_.Forget();
  channel_.WsDisconnect();
}

void DaemonWebNode::Logout() {
  savedState_.Forget();
  channel_.ClientLogout();
}

}  // namespace veltrane::daemon
