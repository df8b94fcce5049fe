#pragma once
// The device table as the listings read it (internal to the WireGuard configuration).
#include <string>
#include <vector>

namespace veltrane::tunnels {

// Whether the name is in WgDevices (read-locks WgMutex).
bool IsOwnDevice(const std::string& name);
// The names in WgDevices.
std::vector<std::string> WgDeviceNames();

}  // namespace veltrane::tunnels
