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
#include <utility>

#include "util/error.h"
#include "wgctrl/client.h"

namespace veltrane::tunnels {

// The open client, opening one first when there is none (logs "Connected to Wireguard").
std::pair<std::shared_ptr<wgctrl::Client>, Error> getClient();
// Forgets `failed` when it is still the current client (logs "Disconnected from Wireguard"); a
// client that another task has already replaced is left alone.
void closeClient(const std::shared_ptr<wgctrl::Client>& failed);

// Options for the clients opened from now on (tests: a short time limit).
void SetWgClientOptions(wgctrl::Client::Options opts);
// Forgets the current client without a log line (when the module's object ends).
void forgetClient();

}  // namespace veltrane::tunnels
