#pragma once
// The port part of a strict policy entry: values separated by ",", each a port or "min-max".
#include <string_view>

#include "policy/ip_info.h"
#include "util/error.h"

namespace veltrane::policy {

// Replaces info.PortsInfo with the valid values; every invalid value adds its message to the
// returned error, in order.
Error ParsePortInfo(std::string_view ports, IpInfo& info);

}  // namespace veltrane::policy
