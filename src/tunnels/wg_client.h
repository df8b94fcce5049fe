#pragma once
// The shared handle of the WireGuard configuration client.
//
// One mutex guards the handle: opening it and dropping it happen under that mutex, so two tasks
// never open two clients. Using it does not: the client itself is safe for concurrent callers
// (each operation has its own socket connection), so a slow device never holds up the other
// tasks. A task that drops the handle after a failure only forgets it; whoever still holds a
// reference finishes its operation on it, and the client closes when the last one lets go, so
// nobody ever uses a client that another task has closed.
#include <memory>
#include <mutex>
#include <utility>

#include "util/error.h"
#include "wgctrl/client.h"

namespace veltrane::tunnels {

class WgClientHandle {
 public:
  // Clients are opened with `options` (tests: a socket directory of their own, a short limit).
  explicit WgClientHandle(wgctrl::Client::Options options = {}) : options_(std::move(options)) {}
  WgClientHandle(const WgClientHandle&) = delete;
  WgClientHandle& operator=(const WgClientHandle&) = delete;

  // The open client, opening one first when there is none (logs "Connected to Wireguard").
  std::pair<std::shared_ptr<wgctrl::Client>, Error> getClient();
  // Forgets `failed` when it is still the current client (logs "Disconnected from Wireguard"); a
  // client that another task has already replaced is left alone.
  void closeClient(const std::shared_ptr<wgctrl::Client>& failed);

 private:
  const wgctrl::Client::Options options_;
  std::mutex mu_;  // guards client_
  std::shared_ptr<wgctrl::Client> client_;
};

}  // namespace veltrane::tunnels
