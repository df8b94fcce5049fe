// The composition root: each module that provides a hook of the start sequence or of the
// controller loop installs it here, e.g.
//   seams.WgInitialize = [](const core::WgConfig& c) { tunnels::WgInitialize(c); };
// and adds its library to src/daemon/CMakeLists.txt. Hooks not set here keep their defaults.
#include "core/config.h"
#include "core/notifications.h"
#include "daemon/seams.h"
#include "daemon/wg_main.h"
#include "tunnels/peer_table.h"
#include "tunnels/tunnels.h"
#include "tunnels/wg_config.h"

namespace veltrane::daemon {

void InstallModules(DaemonSeams& seams) {
  seams.StartWireGuard = [](const std::string& device) { main_wireguard(device); };
  // Tunnels: WireGuard start-up (it writes the derived public key into the section itself),
  // ending every peer, and the gateway's peer status reports to the controller.
  seams.WgInitialize = [](const core::WgConfig&) { tunnels::WgInitialize(core::Config.Wireguard); };
  seams.TerminateAllPeers = [] { tunnels::TerminateAllPeers(); };
  core::SetPeerStatusReporter(tunnels::NotifyPeerStatusChanged);
}

}  // namespace veltrane::daemon
