// Runs the embedded WireGuard device exactly as the daemon starts it (main_wireguard), for the
// namespace tests: device_runner <interface> [configured LogLevel word]. Exits 0 when the
// device has stopped.
#include <cstdio>

#include "core/config.h"
#include "daemon/wg_main.h"
#include "packettrace/packet_log.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <interface> [log level]\n", argv[0]);
    return 2;
  }
  if (argc > 2) veltrane::core::Config.Wireguard.LogLevel = argv[2];
  auto trace = veltrane::packettrace::NewDaemonPacketTrace();  // as the daemon installs it
  // Nothing here shows warnings: the refused offloads are in the device's debug log.
  struct : veltrane::health::WarningSink {
    void Raise(const veltrane::health::WarningSpec&) override {}
    void Clear(std::string_view, std::string_view) override {}
  } ignored;
  veltrane::daemon::main_wireguard(argv[1], trace.get(), nullptr, {}, {}, ignored);
  return 0;
}
