#pragma once
// Internal to the protocol code: the keys that set requests and get responses spell and read the
// same way. The device reads requests into Config/PeerConfig, the client reads responses into
// Device/Peer; the fields share names, so one reader serves both.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "wgctrl/types.h"
#include "wgctrl/uapi_text.h"

namespace veltrane::wgctrl::uapi {

// "private_key", "listen_port" and "fwmark". Returns whether the value was good, or nothing when
// the key is not one of them.
template <class DeviceFields>
std::optional<bool> ReadCommonDeviceKey(std::string_view key, std::string_view value,
                                        DeviceFields* d) {
  std::uint64_t n = 0;
  if (key == "private_key") {
    auto [k, err] = ParseHexKey(value);
    if (err) return false;
    d->private_key = k;
  } else if (key == "listen_port") {
    if (!ParseUint(value, std::numeric_limits<std::uint16_t>::max(), &n)) return false;
    d->listen_port = static_cast<std::uint16_t>(n);
  } else if (key == "fwmark") {
    if (!ParseUint(value, std::numeric_limits<std::uint32_t>::max(), &n)) return false;
    d->fwmark = static_cast<std::uint32_t>(n);
  } else {
    return std::nullopt;
  }
  return true;
}

// "preshared_key", "endpoint", "persistent_keepalive_interval" and "allowed_ip", as above.
template <class PeerFields>
std::optional<bool> ReadCommonPeerKey(std::string_view key, std::string_view value,
                                      PeerFields* p) {
  std::uint64_t n = 0;
  if (key == "preshared_key") {
    auto [k, err] = ParseHexKey(value);
    if (err) return false;
    p->preshared_key = k;
  } else if (key == "endpoint") {
    auto [ep, err] = ParseEndpoint(value);
    if (err) return false;
    p->endpoint = ep;
  } else if (key == "persistent_keepalive_interval") {
    if (!ParseUint(value, std::numeric_limits<std::uint16_t>::max(), &n)) return false;
    p->persistent_keepalive = std::chrono::seconds(n);
  } else if (key == "allowed_ip") {
    auto [prefix, err] = ParseIpPrefix(value);
    if (err) return false;
    p->allowed_ips.push_back(prefix);
  } else {
    return std::nullopt;
  }
  return true;
}

}  // namespace veltrane::wgctrl::uapi
