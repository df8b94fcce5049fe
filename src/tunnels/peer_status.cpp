// Peer status changes and their reports to the controller.
#include "core/client.h"
#include "core/notifications.h"
#include "core/random.h"
#include "logging/logger.h"
#include "rpc/messages.h"
#include "tunnels/api_peer.h"
#include "tunnels/seams.h"
#include "tunnels/tunnels.h"

namespace veltrane::tunnels {

void Peer::ChangeStatus(std::string_view status) {
  auto [name, old] = Update([&](PeerData& d) {
    std::pair<std::string, std::string> before{d.Name, d.Status};
    d.Status = std::string(status);
    return before;
  });
  logging::Infof("Peer %s status changed from %s to %s\n", name, old, status);
  if (!core::AppNotify.load()) return;
  // The notification task takes it at once unless it is waiting for room on the controller's
  // send queue; without a connection that wait ends at once (the report is dropped there).
  core::PeerStatusNotification().send(apiPeerStatus(Snapshot()));
}

void NotifyPeerStatusChanged(const std::string& enclaveId, const std::string& status) {
  auto req = std::make_shared<rpc::ControllerNotify>();
  req->Cmd = "ControllerNotify";
  req->MsgId = core::NewMessageId();
  core::ClientFields c = core::Client.Snapshot();
  req->Token = c.AuthToken;
  req->NotifyType = "PeerStatusChanged";
  req->ServiceName = c.Name;
  req->EnclaveId = enclaveId;
  req->PeerStatus = status;
  // Debug level only: this runs on the notification task, which error and notify lines wait for.
  if (Error err = SendToController(req)) {
    logging::Debugf("Peer status %s of enclave %s not reported to the controller: %v\n", status, enclaveId, err);
  }
}

}  // namespace veltrane::tunnels
