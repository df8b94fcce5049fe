// Runs the daemon's WireGuard device alone, exactly as veltraned starts it, so the tunnel
// benchmark can drive it with `wg set` and `ip` without a controller.
// Usage: bench_wgdevice <interface-name>
#include <cstdio>
#include <cstdlib>

#include "daemon/wg_main.h"
#include "packettrace/packet_log.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <interface-name>\n", argv[0]);
    return 2;
  }
  // The packet trace is installed as in the daemon; at the default (info) level it stays quiet.
  auto trace = veltrane::packettrace::NewDaemonPacketTrace();
  // Nothing here shows warnings: the refused offloads are in the device's debug log.
  struct : veltrane::health::WarningSink {
    void Raise(const veltrane::health::WarningSpec&) override {}
    void Clear(std::string_view, std::string_view) override {}
  } ignored;
  veltrane::daemon::main_wireguard(argv[1], trace.get(), nullptr, {}, {}, ignored);
  std::fflush(nullptr);
  std::_Exit(0);
}
