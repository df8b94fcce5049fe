// The device following its interface's administrative state.
#include "wireguard/device.h"

namespace veltrane::wg {

void Device::SetUp(bool up) {
  {
    std::lock_guard lock(config_mu_);
    if (closed_ || up_ == up) return;
    if (!up) {
      up_ = false;
      bind_->Close();
      socket_open_ = false;
      for (auto& t : receivers_) t.join();
      receivers_.clear();
      Log(LogLevel::kDebug, "Interface state was Up, requested Down, now Down");
      return;
    }
    up_ = true;
    if (Status st = RebindLocked(listen_port_.load())) {
      Log(LogLevel::kError, "Unable to update bind: " + st.message);
      return;
    }
    Log(LogLevel::kDebug, "Interface state was Down, requested Up, now Up");
  }
  StartWaitingHandshakes();
}

void Device::StartWaitingHandshakes() {
  std::vector<std::shared_ptr<Peer>> waiting;
  {
    std::shared_lock pl(peers_mu_);
    for (const auto& peer : peer_order_) {
      std::lock_guard sl(peer->staged_mu);
      if (!peer->staged.empty()) waiting.push_back(peer);
    }
  }
  for (const auto& peer : waiting) SendStaged(*peer);
}

}  // namespace veltrane::wg
