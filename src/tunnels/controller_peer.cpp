#include "tunnels/controller_peer.h"

#include <atomic>

#include "core/config.h"
#include "core/notifications.h"
#include "logging/logger.h"
#include "tunnels/module.h"
#include "tunnels/tunnels.h"

namespace veltrane::tunnels {
namespace {

void WaitForClientReady(Tunnels& m, std::shared_ptr<Peer> peer) {
  // One uninterrupted wait. The wait was armed before this task started, so a ClientReady
  // handled meanwhile is held for it (core::OfferClientReady) rather than dropped.
  auto ready = core::ClientReadyNotification().recv_for(m.options().clientReadyTimeout);
  core::DisarmClientReadyWait();
  if (ready) {
    logging::Infof("Got ClientReady Notification\n");
  } else {
    logging::Errorf("Timeout waiting for ClientReady Notification\n");
  }
  peer->ChangeStatus(kPeerRemoved);
  logging::Infof("Configure WG Controller Key: Wireguard configuration for backend peer can be removed now\n");
  m.actions().removePeer(peer->Snapshot());
  InitiateTunnels(m);  // its result is for its caller's log only
}

}  // namespace

std::shared_ptr<Peer> ConfigureBackendWireguard(Tunnels& m, const std::string& publicKey) {
  auto peer = std::make_shared<Peer>(PeerData{}, &m);
  peer->Update([](PeerData& d) { d.Name = "controller"; });
  peer->ChangeStatus(kPeerReady);
  peer->Update([&](PeerData& d) {
    d.Role = "S";
    d.Initiate = true;
    d.WgKey = publicKey;
    d.PublicIP = core::Config.Controller.UDPAddress.empty() ? core::Config.Controller.Address
                                                            : core::Config.Controller.UDPAddress;
    d.VirtualIP = std::string(kControllerVirtualIP);
    d.StartTime = PeerData::Clock::now();
  });
  peer->SetEndpoint();
  peer->ChangeStatus(kPeerReady);
  m.actions().configurePeer(peer->Snapshot());
  m.tasks().Start([&m, peer](std::stop_token) { m.SendPing(peer); });
  return peer;
}

void ConfigureWgControllerKey(Tunnels& m, const std::string& wgck) {
  if (wgck.empty()) {
    logging::Errorf("Missing Controller WGKey\n");
    return;
  }
  logging::Infof("Configure WG with Controller key %s\n", wgck);
  auto peer = ConfigureBackendWireguard(m, wgck);
  // Armed here, on the receive task, so a ClientReady handled right after these client
  // parameters reaches the wait even when its task has not started waiting yet.
  core::ArmClientReadyWait();
  m.tasks().Start([&m, peer](std::stop_token) { WaitForClientReady(m, peer); });
}

}  // namespace veltrane::tunnels
