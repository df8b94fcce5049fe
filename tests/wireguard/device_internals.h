#pragma once
// A look inside a running device for tests that must wait for a quiet data path. The device
// names this class its friend; nothing here changes the device.
#include <mutex>
#include <shared_mutex>

#include "wireguard/device.h"

namespace veltrane::wg {

class DeviceInternals {
 public:
  // True when no peer has a batch queued, in the crypto workers or being flushed, either way.
  static bool Idle(Device& d) {
    std::shared_lock pl(d.peers_mu_);
    for (const auto& p : d.peer_order_) {
      {
        std::lock_guard ol(p->out_mu);
        if (!p->out_queue.empty() || p->out_flushing) return false;
      }
      std::lock_guard il(p->in_mu);
      if (!p->in_queue.empty() || p->in_flushing) return false;
    }
    return true;
  }
};

}  // namespace veltrane::wg
