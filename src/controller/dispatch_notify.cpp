// The controller's client notifications. Peers are named after their service, so each kind
// looks its peer up by "service_name".
#include "controller/dispatch.h"
#include "core/client.h"
#include "core/notifications.h"
#include "logging/logger.h"
#include "rpc/decode.h"
#include "util/json_record.h"

namespace veltrane::controller {

using logging::Errorf;
using logging::Infof;

namespace {

// The first of the node's policies for `service`, if any.
std::shared_ptr<const core::PolicyInfo> firstPolicyFor(const core::ClientData& clientData,
                                                       const std::string& service) {
  for (const auto& p : clientData.Policies()) {
    if (p && p->Service == service) return p;
  }
  return nullptr;
}

}  // namespace

void processClientNotify(const std::string& msg, TunnelsPort& tunnels, const core::ClientData& clientData) {
  rpc::ClientNotify n;
  if (Error e = json::Decode(msg, n)) {
    Errorf("Error unmarshalling RpcClientNotify: %v", e);
    return;
  }
  if (n.NotifyType == "ClientReady") {
    processNotifyClientReady(n);
  } else if (n.NotifyType == "ServiceOnline") {
    processNotifyServiceOnline(n, tunnels, clientData);
  } else if (n.NotifyType == "PeerOffline") {
    processNotifyPeerOffline(n, tunnels, clientData);
  } else if (n.NotifyType == "TerminateEnclave") {
    processNotifyTerminateEnclave(n, tunnels);
  } else if (n.NotifyType == "PeerAlreadyConnected") {
    processNotifyPeerAlreadyConnected(n, tunnels);
  }
}

void processNotifyClientReady(const rpc::ClientNotify&) {
  Infof("ClientReady Notification\n");
  // Only a controller-peer wait takes it; with none armed the notice is dropped at once, so the
  // receive task does not wait here.
  if (!core::OfferClientReady()) {
    logging::Debugf("Message %v of type %s not sent to channel", true, "bool");
  }
}

void processNotifyServiceOnline(const rpc::ClientNotify& n, TunnelsPort& tunnels,
                                const core::ClientData& clientData) {
  Infof("ServiceOnline Notification %s\n", n.ServiceName);
  if (auto policy = firstPolicyFor(clientData, n.ServiceName)) {
    Infof("ServiceOnline: %s Send PeerInfoReq\n", n.ServiceName);
    tunnels.sendPeerInfoReq(*policy);
  }
}

void processNotifyTerminateEnclave(const rpc::ClientNotify& n, TunnelsPort& tunnels) {
  Infof("TerminateEnclave Notification: %s %s\n", n.ServiceName, n.EnclaveId);
  std::optional<PeerRef> peer = tunnels.peerGet(n.ServiceName);
  if (!peer) {
    Infof("Ignore TerminateEnclave Notification: %s %s - Peer not connected\n", n.ServiceName, n.EnclaveId);
    return;
  }
  if (peer->EnclaveId != n.EnclaveId) {
    Infof("Ignore TerminateEnclave Notification: %s %s - Enclave not connected\n", n.ServiceName, n.EnclaveId);
    return;
  }
  Infof("TerminateEnclave Notification: %s %s\n", n.ServiceName, n.EnclaveId);
  if (peer->Terminate) peer->Terminate();
}

void processNotifyPeerOffline(const rpc::ClientNotify& n, TunnelsPort& tunnels,
                              const core::ClientData& clientData) {
  std::optional<PeerRef> peer = tunnels.peerGet(n.ServiceName);
  if (!peer) {
    Infof("Ignore PeerOffline Notification: %s %s - Peer not connected\n", n.ServiceName, n.EnclaveId);
    return;
  }
  if (peer->EnclaveId != n.EnclaveId) {
    Infof("Ignore PeerOffline Notification: %s %s - Enclave not connected\n", n.ServiceName, n.EnclaveId);
    return;
  }
  Infof("PeerOffline Notification: %s %s\n", n.ServiceName, n.EnclaveId);
  if (peer->Terminate) peer->Terminate();
  if (peer->Role != "S") return;
  if (auto policy = firstPolicyFor(clientData, n.ServiceName)) {
    Infof("PeerOffline: Retry PeerInfoReq for %s\n", n.ServiceName);
    tunnels.sendPeerInfoReq(*policy);
  }
}

void processNotifyPeerAlreadyConnected(const rpc::ClientNotify& n, TunnelsPort& tunnels) {
  Infof("PeerAlreadyConnected Notification: %s %s\n", n.ServiceName, n.EnclaveId);
  std::optional<PeerRef> peer = tunnels.peerGet(n.ServiceName);
  if (!peer) {
    Infof("Ignore PeerAlreadyConnected Notification: %s %s - Peer not connected\n", n.ServiceName, n.EnclaveId);
    return;
  }
  if (peer->ChangeStatus) peer->ChangeStatus("Peer connected to a different LB instance");
}

}  // namespace veltrane::controller
