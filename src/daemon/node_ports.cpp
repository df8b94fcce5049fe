#include "daemon/node_ports.h"

#include "core/config.h"
#include "daemon/saved_start.h"
#include "hostnet/interface_config.h"
#include "tunnels/controller_peer.h"
#include "tunnels/peer_table.h"
#include "tunnels/stale_peers.h"
#include "tunnels/tunnels.h"
#include "tunnels/wg_config.h"

namespace veltrane::daemon {

std::optional<controller::PeerRef> TunnelsAdapter::peerGet(const std::string& name) {
  std::shared_ptr<tunnels::Peer> p = tunnels::peerGet(tunnels_, name);
  if (!p) return std::nullopt;
  controller::PeerRef ref;
  p->Read([&](const tunnels::PeerData& d) {
    ref.EnclaveId = d.EnclaveId;
    ref.Role = d.Role;
  });
  ref.Terminate = [p, saved = saved_] {
    p->Terminate();
    saved->Changed();
  };
  ref.ChangeStatus = [p](const std::string& s) { p->ChangeStatus(s); };
  return ref;
}

Error TunnelsAdapter::sendPeerInfoReq(const core::PolicyInfo& policy) {
  return tunnels::sendPeerInfoReq(tunnels_, policy);
}
Error TunnelsAdapter::processPeerInfo(const std::string& msg) {
  Error err = tunnels::processPeerInfo(tunnels_, msg);
  saved_->Changed();
  return err;
}

void TunnelsAdapter::TerminatePeersFromAdapter(const std::string& wgKey) {
  tunnels::TerminatePeersFromAdapter(tunnels_, wgKey);
  saved_->Changed();  // those peers leave the saved state too
}

// Called once the client parameters of a login are taken in: the controller is back, and its
// state replaces whatever the node started from.
void TunnelsAdapter::ConfigureWgControllerKey(const std::string& key) {
  grace_->ControllerBack();
  savedStart_->HandOverToController();
  if (core::Config.Client.ControllerOutageGrace > 0) saved_->Arm();
  tunnels::ConfigureWgControllerKey(tunnels_, key);
}

void TunnelsAdapter::ForgetSavedState() { saved_->Forget(); }
void TunnelsAdapter::cleanPeersProcess() { tunnels::cleanPeersProcess(tunnels_); }
std::string TunnelsAdapter::WgGetMyPublicKey() { return wg_.WgGetMyPublicKey(); }
std::int64_t TunnelsAdapter::WgListenPort() { return wg_.WgListenPort(); }

void HostAdapter::ConfigureInterface(const std::string& virtualIP) {
  hostnet::ConfigureInterface(core::GetDeviceName(), virtualIP, &state_);
}
std::vector<std::string> HostAdapter::myLocalAddresses() { return hostnet::myLocalAddresses(); }

std::optional<boost::json::value> BrokerAdapter::processAuthBrokerEnable(const std::string& msg) {
  return broker_->processAuthBrokerEnable(msg);
}
std::optional<boost::json::value> BrokerAdapter::processAuthBrokerDisable(const std::string& msg) {
  return broker_->processAuthBrokerDisable(msg);
}
std::optional<boost::json::value> BrokerAdapter::processAuthBrokerLogin(const std::string& msg) {
  return broker_->processAuthBrokerLogin(msg);
}
std::optional<boost::json::value> BrokerAdapter::processAuthBrokerGetUserList(const std::string& msg) {
  return broker_->processAuthBrokerGetUserList(msg);
}

}  // namespace veltrane::daemon
