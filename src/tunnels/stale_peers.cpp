#include "tunnels/stale_peers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/client.h"
#include "core/tunables.h"
#include "logging/logger.h"
#include "tunnels/module.h"
#include "tunnels/peer_table.h"

namespace veltrane::tunnels {
namespace {

std::chrono::milliseconds CheckInterval(const Tunnels& m) {
  if (auto interval = m.options().staleCheckInterval) return *interval;
  return core::MonitorInterval();
}

// Sleeps for d unless stop is requested first; false when stopped.
bool SleepFor(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

void CleanerLoop(Tunnels& m, std::stop_token st) {
  logging::Infof("Stale peers cleaning process started. Searching for stale peers every %d seconds",
                 m.clientData().Snapshot().TerminatePeerTimeoutSeconds);
  int cleaned = 0;  // never reset
  while (SleepFor(st, CheckInterval(m))) {
    logging::Infof("Stale peers check started at %v", std::chrono::system_clock::now());
    cleaned += checkStalePeers(m, m.clientData().Snapshot().TerminatePeerTimeoutSeconds);
    logging::Infof("Stale peers check finished at %v. Peers cleaned: %d  ", std::chrono::system_clock::now(),
                   cleaned);
  }
}

}  // namespace

int checkStalePeers(Tunnels& m, std::int64_t timeoutSeconds, std::chrono::system_clock::time_point now) {
  int cleaned = 0;
  // Terminate takes the table's write lock itself, so the walk holds no lock while it ends a
  // peer; a peer added meanwhile waits for the next check, one removed meanwhile is skipped.
  for (const std::shared_ptr<Peer>& peer : PeerList(m)) {
    PeerData d = peer->Snapshot();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - d.LastSuccessPingTime).count();
    logging::Debugf("Peer %s last succeeded ping time: %v (%d secs ago)", d.Name, d.LastSuccessPingTime, secs);
    if (secs > timeoutSeconds && d.Status == kPeerConnected) {
      logging::Infof("Peer %s timeout reached (last ping time %v, %d seconds ago). Terminating peer...", d.Name,
                     d.LastSuccessPingTime, secs);
      peer->Terminate();
      ++cleaned;
    }
  }
  return cleaned;
}

void cleanPeersProcess(Tunnels& m) {
  if (!m.ClaimCleaner()) {
    logging::Debugf("Stale peers cleaning process already running\n");
    return;
  }
  m.tasks().Start([&m](std::stop_token st) { CleanerLoop(m, st); });
}

}  // namespace veltrane::tunnels
