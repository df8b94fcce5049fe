#include "tunnels/wg_client.h"

#include "logging/logger.h"

namespace veltrane::tunnels {

std::pair<std::shared_ptr<wgctrl::Client>, Error> WgClientHandle::getClient() {
  std::lock_guard lk(mu_);
  if (client_) return {client_, Error()};
  auto [client, err] = wgctrl::Client::Open(options_);
  if (err) return {nullptr, err};
  client_ = std::shared_ptr<wgctrl::Client>(std::move(client));
  logging::Infof("Connected to Wireguard\n");
  return {client_, Error()};
}

void WgClientHandle::closeClient(const std::shared_ptr<wgctrl::Client>& failed) {
  std::lock_guard lk(mu_);
  if (!client_ || (failed && failed != client_)) return;
  client_.reset();
  logging::Infof("Disconnected from Wireguard\n");
}

}  // namespace veltrane::tunnels
