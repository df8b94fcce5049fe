/*
 * A background thread turns WireGuard's peer listing into peer statuses, one pass per interval. A
 * pass pairs each peer of the table with the listing by its WireGuard key, updates counters and
 * status, and sends a probe to those found connected. The rows gathered on the way go to the
 * watches in one call each, on the same thread. mu_ and stop_cv_ serve only to end the thread, and
 * a pass runs without mu_.
 */
#include "health/peer_monitor.h"

#include "logging/logger.h"

namespace veltrane::health {

PeerMonitor::PeerMonitor(MonitorSources sources, tunnels::PeerProber& prober,
                         std::chrono::milliseconds interval, std::vector<PeerPassWatch*> watches)
    : sources_(std::move(sources)), prober_(prober), interval_(interval), watches_(std::move(watches)) {}

PeerMonitor::~PeerMonitor() {
  {
    // Setting stop_ under mu_ keeps the task from missing the notification between testing stop_
    // and going to sleep.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // The join lets a running pass finish, so the prober and the watches must outlive the monitor.
  if (thread_.joinable()) thread_.join();
}

void PeerMonitor::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { peersStatusTask(); });
}

void PeerMonitor::peersStatusTask() {
  std::unique_lock lk(mu_);
  // wait_for gives the value of stop_: false after a full interval runs a pass, true ends the
  // task. It tests stop_ before sleeping, so a stop requested during a pass takes effect at once.
  while (!stop_cv_.wait_for(lk, interval_, [&] { return stop_; })) {
    lk.unlock();
    checkPeersStatus();
    lk.lock();
  }
}

void PeerMonitor::checkPeersStatus() {
  // WireGuard first, with no lock held; an unreadable device gives no entries and no change.
  const std::map<std::string, tunnels::WgPeer> wg = sources_.wgPeers();
  if (wg.empty()) return;
  std::vector<PeerTraffic> traffic;
  for (const std::shared_ptr<tunnels::Peer>& peer : sources_.peers()) {
    const std::string key = peer->Read([](const tunnels::PeerData& d) { return d.WgKey; });
    auto it = wg.find(key);
    // A peer WireGuard does not list keeps its status and gets no row, which the watches take as a
    // peer that has gone.
    if (it == wg.end()) continue;
    const bool connected = peerStatusUpdate(*peer, it->second);
    if (connected) prober_.SendPing(peer);
    const tunnels::WgPeer& w = it->second;
    traffic.push_back(
        PeerTraffic{peer->Name(), w.RxBytes, w.TxBytes, connected, w.Endpoint, w.SendFailures, w.PathMtu});
  }
  const auto now = PeerPassWatch::Clock::now();
  for (PeerPassWatch* watch : watches_) watch->Pass(traffic, now);
}

bool PeerMonitor::peerStatusUpdate(tunnels::Peer& peer, const tunnels::WgPeer& wg) {
  if (peer.TerminationBegun()) return false;
  const auto now = sources_.now();
  struct Seen {
    std::string name, status;
    std::int64_t age;
  };
  const Seen s = peer.Update([&](tunnels::PeerData& d) {
    d.RxBytes = wg.RxBytes;
    d.TxBytes = wg.TxBytes;
    d.LastHandshakeTime = wg.LastHandshakeTime;
    // Whole seconds, fraction dropped; no handshake yet gives the age of the zero instant.
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(now - d.LastHandshakeTime).count();
    return Seen{d.Name, d.Status, age};
  });
  // An age of 249 s is connected and 250 s is not. A handshake a second or more ahead of the clock
  // gives a negative age and counts as disconnected.
  if (s.age >= kHandshakeAgeLimit.count() || s.age < 0) {
    if (s.status == tunnels::kPeerDisconnected) return false;
    logging::Infof("peerStatusUpdate: %s status %s change to %s handshake %d secs ago\n", s.name,
                   s.status, tunnels::kPeerDisconnected, s.age);
    peer.ChangeStatus(tunnels::kPeerDisconnected);
    return false;
  }
  if (s.status != tunnels::kPeerConnected) peer.ChangeStatus(tunnels::kPeerConnected);
  return true;
}

}  // namespace veltrane::health
