#pragma once
// The embedded WireGuard device: main_wireguard creates the TUN interface, starts the device on
// it, serves its UAPI socket and returns once the device stops (SIGINT, the socket file removed,
// the interface gone). Set-up failures end the process with status 1. The trace and the
// capture, when given, watch the device's data path; they must outlive the device. offloads,
// when given, receives the TUN's offload description once the device runs; ready, when given,
// is called once the device serves its UAPI socket. The TUN offloads the kernel refused are
// raised as "offload-refused" (info) in warnings.
#include <functional>
#include <string>

#include "health/warnings.h"
#include "wireguard/trace_hooks.h"

namespace veltrane::daemon {

void main_wireguard(const std::string& interfaceName, wg::TraceHook* trace, wg::TraceHook* capture,
                    const std::function<void(const std::string&)>& offloads, const std::function<void()>& ready,
                    health::WarningSink& warnings);

// Raises "offload-refused" for what the kernel refused of the TUN offloads the device asks for:
// the virtio header ("tun-vnet-hdr"), TCP segmentation ("tun-tso"), UDP segmentation
// ("tun-uso"). vnetHdr and offloads are what the TUN got (TUN_F_* flags).
void ReportRefusedTunOffloads(bool vnetHdr, unsigned offloads, health::WarningSink& warnings);

// The device log level (0 silent .. 3 debug) from the LOG_LEVEL word (may be null) and, when
// that names no level, from the configuration's LogLevel word.
int WireGuardLogLevel(const char* env_word, const std::string& config_word);

// Parses a descriptor number from the environment: an unsigned decimal of at most 32 bits.
bool ParseInheritedFd(const char* text, int* fd);

}  // namespace veltrane::daemon
