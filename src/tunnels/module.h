#pragma once
// The tunnels module as one object: the peer table, the module's background tasks and what the
// module talks to (the controller sender, the node's runtime record, the prober, the host
// actions). The composition root
// builds one for the process and never destroys it; a test builds a fresh one per case, and its
// end stops and joins the module's tasks and forgets the peer table.
//
// The module's operations (peerGet, processPeerInfo, ...) take the object as their first
// argument; a peer of the table reaches it through the table it was made by.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/client.h"
#include "rpc/sender.h"
#include "tunnels/controller_peer.h"
#include "tunnels/peer.h"
#include "tunnels/peer_actions.h"
#include "tunnels/prober.h"
#include "tunnels/tasks.h"

namespace veltrane::tunnels {

struct TunnelsOptions {
  // How long the controller peer waits for ClientReady.
  std::chrono::milliseconds clientReadyTimeout{kClientReadyTimeout};
  // The pause between stale-peer checks; MonitorInterval when unset.
  std::optional<std::chrono::milliseconds> staleCheckInterval;
};

// The peer table `Peers` and its lock PeersMutex (see peer_table.h for the rules).
struct PeerTableState {
  std::shared_mutex mu;  // guards peers (not the peers' own fields)
  std::map<std::string, std::shared_ptr<Peer>> peers;
};

class Tunnels {
 public:
  // clientData: the node's record (policies, token, parameters; the saved state is put back
  // into it). prober may be null: probes then only write a debug line.
  Tunnels(rpc::ControllerSender& controller, core::ClientData& clientData, PeerProber* prober,
          PeerActions actions, TunnelsOptions options = {});
  ~Tunnels();
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;

  // One request to the controller, without a reply queue (rpc::ControllerSender's contract).
  Error SendToController(std::shared_ptr<const rpc::RPCMessageIdentifiable> request);
  // One reachability probe of the peer.
  void SendPing(const std::shared_ptr<Peer>& peer);

  core::ClientData& clientData() const { return clientData_; }
  const PeerActions& actions() const { return actions_; }
  const TunnelsOptions& options() const { return options_; }
  PeerTableState& table() { return table_; }
  TaskGroup& tasks() { return tasks_; }
  // True for the first caller only: one stale-peer cleaner per object.
  bool ClaimCleaner() { return !cleanerStarted_.exchange(true); }

 private:
  rpc::ControllerSender& controller_;
  core::ClientData& clientData_;
  PeerProber* const prober_;
  const PeerActions actions_;
  const TunnelsOptions options_;
  PeerTableState table_;
  std::atomic<bool> cleanerStarted_{false};
  TaskGroup tasks_;  // last: its tasks stop before the rest goes
};

}  // namespace veltrane::tunnels
