#pragma once
// The device table as the listings read it (internal to the WireGuard configuration).
#include <string>
#include <vector>

namespace veltrane::tunnels {

// Whether the name is in WgDevices (read-locks WgMutex).
bool IsOwnDevice(const std::string& name);
// The names in WgDevices.
std::vector<std::string> WgDeviceNames();
// Forgets the device table, the listen port and the client (when the module's object ends).
void ForgetWgState();

}  // namespace veltrane::tunnels
