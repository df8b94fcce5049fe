#include "tunnels/wg_client.h"

#include <mutex>

#include "logging/logger.h"

namespace veltrane::tunnels {
namespace {

std::mutex g_client_mu;  // guards g_client and g_options
std::shared_ptr<wgctrl::Client> g_client;
wgctrl::Client::Options g_options;

}  // namespace

std::pair<std::shared_ptr<wgctrl::Client>, Error> getClient() {
  std::lock_guard lk(g_client_mu);
  if (g_client) return {g_client, Error()};
  auto [client, err] = wgctrl::Client::Open(g_options);
  if (err) return {nullptr, err};
  g_client = std::shared_ptr<wgctrl::Client>(std::move(client));
  logging::Infof("Connected to Wireguard\n");
  return {g_client, Error()};
}

void closeClient(const std::shared_ptr<wgctrl::Client>& failed) {
  std::lock_guard lk(g_client_mu);
  if (!g_client || (failed && failed != g_client)) return;
  g_client.reset();
  logging::Infof("Disconnected from Wireguard\n");
}

void SetWgClientOptions(wgctrl::Client::Options opts) {
  std::lock_guard lk(g_client_mu);
  g_options = std::move(opts);
}

void forgetClient() {
  std::lock_guard lk(g_client_mu);
  g_client.reset();
}

}  // namespace veltrane::tunnels
