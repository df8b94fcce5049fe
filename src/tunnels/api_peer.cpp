#include "tunnels/api_peer.h"

#include "util/json_obfuscate.h"

namespace veltrane::tunnels {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

std::shared_ptr<core::ApiPeer> getPeerStatus(const PeerData& peer, const std::map<std::string, WgPeer>& wgPeers,
                                             PeerData::Clock::time_point now) {
  auto a = std::make_shared<core::ApiPeer>();
  a->Name = peer.Name;
  a->EnclaveId = peer.EnclaveId;
  a->Endpoint = peer.Endpoint;
  a->VirtualIP = peer.VirtualIP;
  a->LocalIPs = Join(peer.LocalIPs);
  a->Uptime = core::timeSince(peer.StartTime, now);
  a->WgKey = peer.WgKey;
  a->AllowedIPs = Join(peer.AllowedIPs);
  if (!peer.WgPresharedKey.empty()) a->WgPresharedKey = std::string(json::kMask);
  if (auto it = wgPeers.find(peer.WgKey); it != wgPeers.end()) {
    a->RxBytes = it->second.RxBytes;
    a->TxBytes = it->second.TxBytes;
    a->LastHandshakeSecs =
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second.LastHandshakeTime).count();
    a->PathMtu = it->second.PathMtu;
  }
  a->Status = peer.Status;
  a->PingSuccessCount = peer.PingSuccessCount;
  a->PingFailedCount = peer.PingFailedCount;
  if (peer.PingSuccessCount > 0) a->PingRTT = peer.TotalRTT / peer.PingSuccessCount;
  return a;
}

}  // namespace veltrane::tunnels
