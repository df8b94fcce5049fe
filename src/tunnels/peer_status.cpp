// Peer status changes and their reports to the controller.
#include "tunnels/peer_status.h"

#include <tuple>

#include "core/client.h"
#include "core/config.h"
#include "core/random.h"
#include "logging/logger.h"
#include "rpc/messages.h"
#include "tunnels/module.h"
#include "tunnels/tunnels.h"

namespace veltrane::tunnels {

std::optional<StatusReport> SetStatusUnreported(const Tunnels* table, Peer& peer, std::string_view status) {
  auto [name, old, enclave] = peer.Update([&](PeerData& d) {
    std::tuple<std::string, std::string, std::string> before{d.Name, d.Status, d.EnclaveId};
    if (d.Status != status) d.StatusSince = PeerData::Clock::now();
    d.Status = std::string(status);
    return before;
  });
  logging::Infof("Peer %s status changed from %s to %s\n", name, old, status);
  const bool reporting = table && table->clientData().StatusPublishing() && core::Config.Client.Role == "S";
  if (!reporting) return std::nullopt;
  return StatusReport{enclave, std::string(status)};
}

void ReportPeerStatus(Tunnels& m, const StatusReport& report) {
  NotifyPeerStatusChanged(m, report.enclaveId, report.status);
}

void Peer::ChangeStatus(std::string_view status) {
  auto report = SetStatusUnreported(table_, *this, status);
  if (report && table_) ReportPeerStatus(*table_, *report);
}

void NotifyPeerStatusChanged(Tunnels& m, const std::string& enclaveId, const std::string& status) {
  auto req = std::make_shared<rpc::ControllerNotify>();
  req->Cmd = "ControllerNotify";
  req->MsgId = core::NewMessageId();
  core::ClientFields c = m.clientData().Snapshot();
  req->Token = c.AuthToken;
  req->NotifyType = "PeerStatusChanged";
  req->ServiceName = c.Name;
  req->EnclaveId = enclaveId;
  req->PeerStatus = status;
  // Debug level only: a status change may come from a task that error and notify lines would
  // hold up, and a missing connection is normal between logins.
  if (Error err = m.SendToController(req)) {
    logging::Debugf("Peer status %s of enclave %s not reported to the controller: %v\n", status, enclaveId, err);
  }
}

}  // namespace veltrane::tunnels
