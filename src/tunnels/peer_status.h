#pragma once
// Peer status changes and the gateway's reports of them (internal to the module).
#include <optional>
#include <string>
#include <string_view>

#include "tunnels/peer.h"

namespace veltrane::tunnels {

// What a gateway tells the controller about one status change.
struct StatusReport {
  std::string enclaveId;
  std::string status;
};

// Logs the change and sets the status; returns the report owed to the controller when status
// reporting is on (a peer of a table whose node publishes its status: a gateway), for the
// caller to send once it holds no lock. table: the module object that holds the peer, or null.
std::optional<StatusReport> SetStatusUnreported(const Tunnels* table, Peer& peer, std::string_view status);
// Sends the report (NotifyPeerStatusChanged).
void ReportPeerStatus(Tunnels& m, const StatusReport& report);

}  // namespace veltrane::tunnels
