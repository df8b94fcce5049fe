#pragma once
// The peer table `Peers`: one Peer per tunnel, keyed by peer name (the service it serves).
//
// PeersMutex (read-write) guards the table itself; each Peer guards its own fields. Peers are
// shared: a reader keeps its Peer alive after it has left the table.
//
// Ending peers, each with status "Peer Terminated", the down script and the WireGuard peer
// removed, then out of the table:
//   Peer::Terminate            one peer; table locked only around the removal
//   TerminatePeersFromAdapter  every peer with the given WireGuard key; table locked throughout,
//                              gateway firewall rules of each removed afterwards; the status
//                              reports go to the controller once the table is released
//   TerminateAllPeers          every peer; table locked throughout, firewall rules removed
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tunnels/peer.h"

namespace veltrane::tunnels {

class Tunnels;

// A new peer ("Peer Not Ready", last successful probe now) entered in the table under name,
// replacing any earlier peer of that name.
std::shared_ptr<Peer> peerNew(Tunnels& m, const std::string& name, const std::string& key);
// The peer of that name, or null.
std::shared_ptr<Peer> peerGet(Tunnels& m, const std::string& name);
// Every peer, sorted by name, as the table held them at one moment (for the monitor,
// statistics and pages).
std::vector<std::shared_ptr<Peer>> PeerList(Tunnels& m);

// Called by the controller's disconnect-peers request on a gateway.
void TerminatePeersFromAdapter(Tunnels& m, const std::string& adapterWgKey);
// Called by the main driver when the controller connection ends for good.
void TerminateAllPeers(Tunnels& m);

}  // namespace veltrane::tunnels
