// The device following its interface's administrative state.
#include "wireguard/device.h"

namespace veltrane::wg {

void Device::SetUp(bool up) {
  std::lock_guard lock(config_mu_);
  if (closed_ || up_ == up) return;
  if (up) {
    up_ = true;
    if (Status st = RebindLocked(listen_port_.load()))
      Log(LogLevel::kError, "Unable to update bind: " + st.message);
    else
      Log(LogLevel::kDebug, "Interface state was Down, requested Up, now Up");
    return;
  }
  up_ = false;
  bind_->Close();
  socket_open_ = false;
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  Log(LogLevel::kDebug, "Interface state was Up, requested Down, now Down");
}

}  // namespace veltrane::wg
