#pragma once
// The gateway's stale-peer cleaning: every MonitorInterval, a connected peer whose latest
// successful probe is older than the client parameters' termination timeout is terminated.
//
// One cleaning task per module object (so per process): the first cleanPeersProcess() starts
// it, later calls (one per accepted client parameters) leave it running. The pause between
// checks is MonitorInterval unless TunnelsOptions::staleCheckInterval says otherwise. It reads the timeout afresh on every
// check, so a later login's timeout applies from the next check on.
#include <chrono>
#include <cstdint>
#include <optional>

namespace veltrane::tunnels {

class Tunnels;

// Starts the cleaning task unless it already runs; returns at once.
void cleanPeersProcess(Tunnels& m);

// One check: walks a snapshot of the table (taken under the read lock) and terminates the
// stale peers outside the lock. Returns how many it terminated.
int checkStalePeers(Tunnels& m, std::int64_t timeoutSeconds,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace veltrane::tunnels
