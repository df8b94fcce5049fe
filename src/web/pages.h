#pragma once
// The three HTML pages: status, peers and WireGuard. Each is rendered whole into a string from
// copies of the node's data; nothing here touches a lock or a socket.
#include <string>
#include <string_view>
#include <vector>

#include "web/node.h"

namespace veltrane::web {

// <, >, &, " and ' as character references.
std::string htmlEscape(std::string_view text);

// listenAddress is "localhost:<port>", the target of the navigation buttons.
// The status page ends with a "Health" panel: the standing warnings, or "No warnings".
std::string renderStatusPage(const std::string& listenAddress, const StatusView& status,
                             const HealthView& health = {});
std::string renderPeersPage(const std::string& listenAddress, const std::vector<PeerView>& peers);
std::string renderWireguardPage(const std::string& listenAddress, const WireGuardView& wg);

}  // namespace veltrane::web
