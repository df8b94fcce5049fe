#pragma once
// The codes of the node's health warnings: stable names that scripts, alerts and /metrics use.
// Header only: a module that raises includes it with warnings.h and links nothing.
#include <array>
#include <string_view>

namespace veltrane::health {

// The controller cannot be reached, or the connection waits to be tried again.
inline constexpr std::string_view kControllerUnreachable = "controller-unreachable";
// The node runs on its last policy while the controller cannot be reached (an outage grace).
inline constexpr std::string_view kControllerOutageGrace = "controller-outage-grace";
// The controller refused the node's login.
inline constexpr std::string_view kControllerLoginRefused = "controller-login-refused";
// A connected peer to which we send and from which nothing comes back (subject: the peer).
inline constexpr std::string_view kPeerStale = "peer-stale";
// Sending to a peer's endpoint fails (subject: the peer).
inline constexpr std::string_view kPeerSendErrors = "peer-send-errors";
// A gateway whose firewall drops its WireGuard port.
inline constexpr std::string_view kUfwPortBlocked = "ufw-port-blocked";
// A gateway whose kernel does not forward IPv4.
inline constexpr std::string_view kIpForwardingOff = "ip-forwarding-off";
// The log file cannot be written (disk full, removed directory, permissions).
inline constexpr std::string_view kLogFileUnwritable = "log-file-unwritable";
// A data-plane offload the kernel refused (subject: the offload).
inline constexpr std::string_view kOffloadRefused = "offload-refused";

// Another tool removes what the node keeps on the host, again and again (subject: the item).
inline constexpr std::string_view kHostStateFight = "host-state-fight";
// ufw is off on a gateway: the node's forwarding rules are not in force.
inline constexpr std::string_view kUfwInactive = "ufw-inactive";
// The loopback API cannot listen on its port (another process holds it).
inline constexpr std::string_view kApiListenFailed = "api-listen-failed";
// The learnt path MTU toward a peer is below what the tunnel MTU needs (subject: the peer).
inline constexpr std::string_view kPathMtuLow = "path-mtu-low";

// Every code above, for the listings that show each code even while it does not stand.
inline constexpr std::array kWarningCodes{
    kControllerUnreachable, kControllerOutageGrace, kControllerLoginRefused, kPeerStale,
    kPeerSendErrors,        kUfwPortBlocked,        kIpForwardingOff,        kLogFileUnwritable,
    kOffloadRefused,        kHostStateFight,        kUfwInactive,            kApiListenFailed,
    kPathMtuLow,
};

}  // namespace veltrane::health
