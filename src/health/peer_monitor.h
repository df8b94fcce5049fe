#pragma once
// The peer status monitor: at a fixed interval it reads WireGuard's latest handshake and byte
// counters of every peer, marks each "Peer Connected" (handshake less than 250 s ago) or
// "Peer Disconnected", probes every connected peer, and hands the counters of the pass to the
// watches of the peers' health (stale peers, failing sends, a small path MTU; each a
// PeerPassWatch, health/peer_traffic.h). The watches read only what this pass listed: no
// system call of their own.
//
// A pass walks a copy of the peer table and locks one peer at a time, never the table, and
// changes statuses with no lock held: on a gateway a status change waits until the
// notification task takes it, and a slow controller must not freeze peer handling. Peers that
// are being ended are left alone, so an ended peer is never reported connected again.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "health/peer_traffic.h"
#include "tunnels/peer.h"
#include "tunnels/prober.h"
#include "tunnels/wg_config.h"

namespace veltrane::health {

inline constexpr std::chrono::seconds kHandshakeAgeLimit{250};

// Where the monitor reads peers, WireGuard and the time; the daemon passes tunnels::PeerList,
// tunnels::WireGuard::WgGetPeers and the system clock.
struct MonitorSources {
  std::function<std::vector<std::shared_ptr<tunnels::Peer>>()> peers;
  std::function<std::map<std::string, tunnels::WgPeer>()> wgPeers;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class PeerMonitor {
 public:
  PeerMonitor(MonitorSources sources, tunnels::PeerProber& prober,
              std::chrono::milliseconds interval, std::vector<PeerPassWatch*> watches);
  ~PeerMonitor();  // ends the task
  PeerMonitor(const PeerMonitor&) = delete;
  PeerMonitor& operator=(const PeerMonitor&) = delete;

  // Starts peersStatusTask: a pass one interval after the start, then one interval after the
  // end of each pass.
  void Start();
  // One pass.
  void checkPeersStatus();
  // Copies WireGuard's counters and handshake into the peer and moves its status; true when
  // the peer is now connected (and is to be probed).
  bool peerStatusUpdate(tunnels::Peer& peer, const tunnels::WgPeer& wg);

 private:
  void peersStatusTask();

  const MonitorSources sources_;
  tunnels::PeerProber& prober_;
  const std::chrono::milliseconds interval_;
  const std::vector<PeerPassWatch*> watches_;

  std::mutex mu_;  // guards stop_
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace veltrane::health
