// The peer table and the ways a peer leaves it.
#include "tunnels/peer_table.h"

#include <map>
#include <mutex>

#include "logging/logger.h"
#include "tunnels/seams.h"

namespace veltrane::tunnels {
namespace {

std::shared_mutex g_peers_mutex;  // PeersMutex: guards g_peers (not the peers' own fields)
std::map<std::string, std::shared_ptr<Peer>> g_peers;  // Peers

// Status, down script and WireGuard peer; the caller takes the peer out of the table. Runs
// only for the first task that ends this peer.
bool EndPeer(Peer& peer, const PeerActions& act) {
  if (!peer.BeginTermination()) return false;
  peer.ChangeStatus(kPeerTerminated);
  PeerData d = peer.Snapshot();
  act.downScript(d);
  act.removePeer(d);
  return true;
}

// Ends the peers that match, under the write lock for the whole walk.
template <class Match>
void TerminateMatching(Match match, bool logEach) {
  PeerActions act = CurrentPeerActions();
  std::unique_lock lk(g_peers_mutex);
  for (auto it = g_peers.begin(); it != g_peers.end();) {
    std::shared_ptr<Peer> peer = it->second;
    if (!match(*peer)) {
      ++it;
      continue;
    }
    EndPeer(*peer, act);
    it = g_peers.erase(it);
    PeerData d = peer->Snapshot();
    if (logEach) logging::Infof("Peerinfo: peer %s terminated.", d.Name);
    act.removeGatewayRoutes(d.VirtualIP);
  }
}

}  // namespace

std::shared_ptr<Peer> peerNew(const std::string& name, const std::string& key) {
  PeerData d;
  d.Name = name;
  d.WgKey = key;
  d.Status = std::string(kPeerNotReady);
  d.LastSuccessPingTime = PeerData::Clock::now();
  auto peer = std::make_shared<Peer>(std::move(d));
  std::unique_lock lk(g_peers_mutex);
  g_peers[name] = peer;
  return peer;
}

std::shared_ptr<Peer> peerGet(const std::string& name) {
  std::shared_lock lk(g_peers_mutex);
  auto it = g_peers.find(name);
  return it == g_peers.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> PeerList() {
  std::shared_lock lk(g_peers_mutex);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(g_peers.size());
  for (const auto& [name, peer] : g_peers) out.push_back(peer);
  return out;
}

void Peer::SetEndpoint() {
  Update([](PeerData& d) {
    const std::string& addr = d.WgIPAddress.empty() ? d.PublicIP : d.WgIPAddress;
    std::int64_t port = d.WgPort == 0 ? kDefaultWgPort : d.WgPort;
    d.Endpoint = Format("%s:%d", addr, port);
  });
}

void Peer::Terminate() {
  PeerActions act = CurrentPeerActions();
  bool ended = EndPeer(*this, act);
  std::string name = Name();
  {
    std::unique_lock lk(g_peers_mutex);
    auto it = g_peers.find(name);
    // A peer of the same name made since (new peer information) stays.
    if (it != g_peers.end() && it->second.get() == this) g_peers.erase(it);
  }
  if (ended) logging::Infof("Peer %s terminated. Sending message to controller...", name);
}

void TerminatePeersFromAdapter(const std::string& adapterWgKey) {
  logging::Infof("Peerinfo: peers from adapter WGKey:%s requested to be shut down....", adapterWgKey);
  TerminateMatching(
      [&](const Peer& p) { return p.Read([&](const PeerData& d) { return d.WgKey == adapterWgKey; }); }, true);
}

void TerminateAllPeers() {
  TerminateMatching([](const Peer&) { return true; }, false);
}

void ResetPeersForTests() {
  std::unique_lock lk(g_peers_mutex);
  g_peers.clear();
}

}  // namespace veltrane::tunnels
