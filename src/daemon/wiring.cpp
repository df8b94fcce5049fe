// The composition root: each module that provides a hook of the start sequence or of the
// controller loop installs it here, e.g.
//   seams.WgInitialize = [](const core::WgConfig& c) { tunnels::WgInitialize(c); };
// and adds its library to src/daemon/CMakeLists.txt. Hooks not set here keep their defaults.
#include "daemon/seams.h"
#include "daemon/wg_main.h"

namespace veltrane::daemon {

void InstallModules(DaemonSeams& seams) {
  seams.StartWireGuard = [](const std::string& device) { main_wireguard(device); };
}

}  // namespace veltrane::daemon
