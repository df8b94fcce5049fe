#include "daemon/node_ports.h"

#include "core/config.h"
#include "hostnet/interface_config.h"
#include "tunnels/controller_peer.h"
#include "tunnels/peer_table.h"
#include "tunnels/stale_peers.h"
#include "tunnels/tunnels.h"
#include "tunnels/wg_config.h"

namespace veltrane::daemon {

std::optional<controller::PeerRef> TunnelsAdapter::peerGet(const std::string& name) {
  std::shared_ptr<tunnels::Peer> p = tunnels::peerGet(name);
  if (!p) return std::nullopt;
  controller::PeerRef ref;
  p->Read([&](const tunnels::PeerData& d) {
    ref.EnclaveId = d.EnclaveId;
    ref.Role = d.Role;
  });
  ref.Terminate = [p] { p->Terminate(); };
  ref.ChangeStatus = [p](const std::string& s) { p->ChangeStatus(s); };
  return ref;
}

Error TunnelsAdapter::sendPeerInfoReq(const core::PolicyInfo& policy) { return tunnels::sendPeerInfoReq(policy); }
Error TunnelsAdapter::processPeerInfo(const std::string& msg) { return tunnels::processPeerInfo(msg); }
void TunnelsAdapter::TerminatePeersFromAdapter(const std::string& wgKey) { tunnels::TerminatePeersFromAdapter(wgKey); }
void TunnelsAdapter::ConfigureWgControllerKey(const std::string& key) { tunnels::ConfigureWgControllerKey(key); }
void TunnelsAdapter::cleanPeersProcess() { tunnels::cleanPeersProcess(); }
std::string TunnelsAdapter::WgGetMyPublicKey() { return tunnels::WgGetMyPublicKey(); }
std::int64_t TunnelsAdapter::WgListenPort() { return tunnels::WgListenPort.load(); }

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
