#pragma once
// The controller as a short-lived WireGuard peer after each login: configured at
// 100.127.254.1, probed once, and removed again when the controller's ClientReady notification
// arrives or after 5 seconds (TunnelsOptions::clientReadyTimeout); then the tunnels are
// initiated.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tunnels/peer.h"

namespace veltrane::tunnels {

class Tunnels;

inline constexpr std::string_view kControllerVirtualIP = "100.127.254.1";
inline constexpr std::chrono::seconds kClientReadyTimeout{5};

// Called when client parameters arrive after a login, with the controller's WireGuard key.
// Returns at once; the wait for ClientReady runs as a task of its own. An empty key logs
// "Missing Controller WGKey" and leaves the node without tunnels until the next login.
void ConfigureWgControllerKey(Tunnels& m, const std::string& wgck);

// The controller's peer ("controller", not in the peer table), configured in WireGuard and
// probed once in a task of its own.
std::shared_ptr<Peer> ConfigureBackendWireguard(Tunnels& m, const std::string& publicKey);

}  // namespace veltrane::tunnels
