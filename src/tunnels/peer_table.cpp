// The peer table and the ways a peer leaves it.
#include "tunnels/peer_table.h"

#include <map>
#include <mutex>

#include "logging/logger.h"
#include "tunnels/module.h"
#include "tunnels/peer_status.h"

namespace veltrane::tunnels {
namespace {

// Status, down script and WireGuard peer; the caller takes the peer out of the table. Runs
// only for the first task that ends this peer.
bool EndPeer(Tunnels& m, Peer& peer, std::vector<StatusReport>* held = nullptr) {
  if (!peer.BeginTermination()) return false;
  const PeerActions& act = m.actions();
  if (act.releaseHostState) act.releaseHostState(peer.Snapshot());
  if (held) {
    // The table is locked: the report waits until it is released.
    if (auto report = SetStatusUnreported(&m, peer, kPeerTerminated)) held->push_back(*report);
  } else {
    peer.ChangeStatus(kPeerTerminated);
  }
  PeerData d = peer.Snapshot();
  act.downScript(d);
  act.removePeer(d);
  return true;
}

// Ends the peers that match, under the write lock for the whole walk.
template <class Match>
void TerminateMatching(Tunnels& m, Match match, bool logEach) {
  const PeerActions& act = m.actions();
  PeerTableState& t = m.table();
  std::vector<StatusReport> held;
  {
    std::unique_lock lk(t.mu);
    for (auto it = t.peers.begin(); it != t.peers.end();) {
      std::shared_ptr<Peer> peer = it->second;
      if (!match(*peer)) {
        ++it;
        continue;
      }
      EndPeer(m, *peer, &held);
      it = t.peers.erase(it);
      PeerData d = peer->Snapshot();
      if (logEach) logging::Infof("Peerinfo: peer %s terminated.", d.Name);
      act.removeGatewayRoutes(d.VirtualIP);
    }
  }
  for (const StatusReport& r : held) ReportPeerStatus(m, r);
}

}  // namespace

std::shared_ptr<Peer> peerNew(Tunnels& m, const std::string& name, const std::string& key) {
  PeerData d;
  d.Name = name;
  d.WgKey = key;
  d.Status = std::string(kPeerNotReady);
  d.LastSuccessPingTime = PeerData::Clock::now();
  d.StatusSince = d.LastSuccessPingTime;
  auto peer = std::make_shared<Peer>(std::move(d), &m);
  PeerTableState& t = m.table();
  std::unique_lock lk(t.mu);
  t.peers[name] = peer;
  return peer;
}

std::shared_ptr<Peer> peerGet(Tunnels& m, const std::string& name) {
  PeerTableState& t = m.table();
  std::shared_lock lk(t.mu);
  auto it = t.peers.find(name);
  return it == t.peers.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> PeerList(Tunnels& m) {
  PeerTableState& t = m.table();
  std::shared_lock lk(t.mu);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(t.peers.size());
  for (const auto& [name, peer] : t.peers) out.push_back(peer);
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
  if (!table_) return;  // never in a table
  Tunnels& m = *table_;
  bool ended = EndPeer(m, *this);
  std::string name = Name();
  {
    PeerTableState& t = m.table();
    std::unique_lock lk(t.mu);
    auto it = t.peers.find(name);
    // A peer of the same name made since (new peer information) stays.
    if (it != t.peers.end() && it->second.get() == this) t.peers.erase(it);
  }
  if (ended) logging::Infof("Peer %s terminated. Sending message to controller...", name);
}

void TerminatePeersFromAdapter(Tunnels& m, const std::string& adapterWgKey) {
  logging::Infof("Peerinfo: peers from adapter WGKey:%s requested to be shut down....", adapterWgKey);
  TerminateMatching(
      m, [&](const Peer& p) { return p.Read([&](const PeerData& d) { return d.WgKey == adapterWgKey; }); }, true);
}

void TerminateAllPeers(Tunnels& m) {
  TerminateMatching(m, [](const Peer&) { return true; }, false);
}

}  // namespace veltrane::tunnels
