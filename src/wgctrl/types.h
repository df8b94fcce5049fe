#pragma once
// The data model of a WireGuard device as its configuration socket reports it, and of a change
// to it. Optional fields of Config/PeerConfig are sent only when set; flags only when true.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/ip_address.h"
#include "wgctrl/key.h"

namespace veltrane::wgctrl {

// The records carry the shared address types; callers name them as wgctrl:: too.
using veltrane::Endpoint;
using veltrane::IpAddr;
using veltrane::IpPrefix;
using veltrane::ParseEndpoint;
using veltrane::ParseIpAddr;
using veltrane::ParseIpPrefix;

// The latest handshake as the device reports it: seconds and nanoseconds since the Unix epoch.
// Both zero means no handshake yet.
struct HandshakeTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool IsZero() const { return sec == 0 && nsec == 0; }
  // The zero time point when there has been no handshake.
  std::chrono::system_clock::time_point ToTimePoint() const;
  friend bool operator==(const HandshakeTime&, const HandshakeTime&) = default;
};

struct Peer {
  Key public_key;
  Key preshared_key;               // zero when none
  std::optional<Endpoint> endpoint;
  std::chrono::seconds persistent_keepalive{0};  // 0 = off
  HandshakeTime last_handshake;
  std::int64_t rx_bytes = 0;
  std::int64_t tx_bytes = 0;
  int protocol_version = 0;
  std::vector<IpPrefix> allowed_ips;
  // Keys of our own device that other implementations do not send (0 when absent): the
  // learnt MTU of the path toward the endpoint, and the datagrams that could not be sent to it.
  int path_mtu = 0;
  std::int64_t send_failures = 0;
  friend bool operator==(const Peer&, const Peer&) = default;
};

enum class DeviceType { kUserspace };
// "userspace": every device reached through a configuration socket.
std::string DeviceTypeText(DeviceType t);

struct Device {
  std::string name;
  DeviceType type = DeviceType::kUserspace;
  std::optional<Key> private_key;  // absent when the device has none
  std::optional<Key> public_key;   // derived from private_key
  std::uint16_t listen_port = 0;
  std::uint32_t fwmark = 0;        // 0 = off
  std::vector<Peer> peers;
  friend bool operator==(const Device&, const Device&) = default;
};

struct PeerConfig {
  Key public_key;
  bool remove = false;       // remove the peer; the other fields are then not sent
  bool update_only = false;  // change the peer only when it already exists
  std::optional<Key> preshared_key;  // a zero key clears it
  std::optional<Endpoint> endpoint;
  std::optional<std::chrono::seconds> persistent_keepalive;  // 0 turns it off
  bool replace_allowed_ips = false;
  std::vector<IpPrefix> allowed_ips;
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

struct Config {
  std::optional<Key> private_key;  // a zero key removes the device's key
  std::optional<std::uint16_t> listen_port;  // 0 lets the device choose
  std::optional<std::uint32_t> fwmark;       // 0 turns it off
  bool replace_peers = false;
  std::vector<PeerConfig> peers;
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace veltrane::wgctrl
