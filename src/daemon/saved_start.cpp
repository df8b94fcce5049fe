#include "daemon/saved_start.h"

#include "controller/outage_grace.h"
#include "core/config.h"
#include "logging/logger.h"
#include "tunnels/peer_table.h"
#include "tunnels/wg_config.h"

namespace veltrane::daemon {

tunnels::SavedStateOwner NodeStateOwner(const tunnels::WireGuard& wg) {
  return {core::Config.Client.Name, wg.WgGetMyPublicKey()};
}

void SavedStart::Start() {
  const std::chrono::seconds grace(core::Config.Client.ControllerOutageGrace);
  auto state = tunnels::LoadSavedState(recorder_.path(), NodeStateOwner(wg_), std::chrono::system_clock::now(), grace);
  if (!state) return;
  logging::Notifyf("Controller unreachable: starting from the saved node state of %s (%d peers)\n",
                   controller::OutageTimeText(state->ReceivedTime()), state->Peers.size());
  host_.ConfigureInterface(state->VirtualIP);
  std::vector<std::string> started = tunnels::ApplySavedState(tunnels_, *state);
  std::lock_guard lk(mu_);
  restored_ = std::move(started);
  receivedAt_ = state->ReceivedTime();
}

void SavedStart::HandOverToController() {
  std::vector<std::string> restored;
  {
    std::lock_guard lk(mu_);
    restored = std::exchange(restored_, {});
  }
  if (restored.empty()) return;
  for (const std::string& name :
       tunnels::PeersNoLongerNamed(restored, tunnels_.clientData().Policies(), core::Config.Client.Role)) {
    auto peer = tunnels::peerGet(tunnels_, name);
    if (!peer) continue;
    logging::Infof("Peer %s of the saved node state is no longer named by the controller\n", name);
    peer->Terminate();
  }
}

core::TimePoint SavedStart::ReceivedAt() const {
  std::lock_guard lk(mu_);
  return receivedAt_;
}

}  // namespace veltrane::daemon
