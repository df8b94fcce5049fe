#include "tunnels/module.h"

#include "logging/logger.h"

namespace veltrane::tunnels {

Tunnels::Tunnels(rpc::ControllerSender& controller, core::ClientData& clientData, PeerProber* prober,
                 PeerActions actions, TunnelsOptions options)
    : controller_(controller),
      clientData_(clientData),
      prober_(prober),
      actions_(std::move(actions)),
      options_(options) {}

Tunnels::~Tunnels() { tasks_.StopAll(); }

Error Tunnels::SendToController(std::shared_ptr<const rpc::RPCMessageIdentifiable> request) {
  return controller_.Send(std::move(request));
}

void Tunnels::SendPing(const std::shared_ptr<Peer>& peer) {
  if (prober_) {
    prober_->SendPing(peer);
  } else {
    logging::Debugf("SendPing %s: probes not available in this build\n", peer ? peer->Name() : "");
  }
}

}  // namespace veltrane::tunnels
