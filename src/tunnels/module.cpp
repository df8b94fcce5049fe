#include "tunnels/module.h"

#include <cstdio>
#include <cstdlib>

#include "logging/logger.h"

namespace veltrane::tunnels {
namespace {

std::atomic<Tunnels*> g_live{nullptr};

}  // namespace

Tunnels::Tunnels(rpc::ControllerSender& controller, PeerProber* prober, PeerActions actions,
                 TunnelsOptions options)
    : controller_(controller), prober_(prober), actions_(std::move(actions)), options_(options) {
  Tunnels* none = nullptr;
  if (!g_live.compare_exchange_strong(none, this)) {
    std::fputs("tunnels: a second module object while one lives\n", stderr);
    std::abort();
  }
}

Tunnels::~Tunnels() {
  tasks_.StopAll();
  g_live.store(nullptr);
}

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

Tunnels& Module() {
  Tunnels* t = g_live.load();
  if (!t) {
    std::fputs("tunnels: used before the module's object was built\n", stderr);
    std::abort();
  }
  return *t;
}

}  // namespace veltrane::tunnels
