#include "tunnels/controller_peer.h"

#include <atomic>

#include "core/config.h"
#include "core/notifications.h"
#include "logging/logger.h"
#include "tunnels/module.h"
#include "tunnels/tasks.h"
#include "tunnels/tunnels.h"

namespace veltrane::tunnels {
namespace {

void WaitForClientReady(std::shared_ptr<Peer> peer) {
  // One uninterrupted wait. The wait was armed before this task started, so a ClientReady
  // handled meanwhile is held for it (core::OfferClientReady) rather than dropped.
  auto ready = core::ClientReadyNotification().recv_for(Module().options().clientReadyTimeout);
  core::DisarmClientReadyWait();
  if (ready) {
    logging::Infof("Got ClientReady Notification\n");
  } else {
    logging::Errorf("Timeout waiting for ClientReady Notification\n");
  }
  peer->ChangeStatus(kPeerRemoved);
  logging::Infof("Configure WG Controller Key: Wireguard configuration for backend peer can be removed now\n");
  Module().actions().removePeer(peer->Snapshot());
  InitiateTunnels();  // its result is for its caller's log only
}

}  // namespace

std::shared_ptr<Peer> ConfigureBackendWireguard(const std::string& publicKey) {
  auto peer = std::make_shared<Peer>();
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
  Module().actions().configurePeer(peer->Snapshot());
  StartTask([peer](std::stop_token) { Module().SendPing(peer); });
  return peer;
}

void ConfigureWgControllerKey(const std::string& wgck) {
  if (wgck.empty()) {
    logging::Errorf("Missing Controller WGKey\n");
    return;
  }
  logging::Infof("Configure WG with Controller key %s\n", wgck);
  auto peer = ConfigureBackendWireguard(wgck);
  // Armed here, on the receive task, so a ClientReady handled right after these client
  // parameters reaches the wait even when its task has not started waiting yet.
  core::ArmClientReadyWait();
  StartTask([peer](std::stop_token) { WaitForClientReady(peer); });
}

}  // namespace veltrane::tunnels
