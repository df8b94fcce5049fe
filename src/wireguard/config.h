#pragma once
// The configuration model of a device, shaped like the UAPI text protocol: a change set to
// apply (DeviceConfig, with "replace" flags and optional fields), and a snapshot of the state
// to report (DeviceState).
#include <cstdint>
#include <optional>
#include <vector>

#include "wireguard/crypto.h"
#include "wireguard/netaddr.h"

namespace veltrane::wg {

struct PeerConfig {
  Key public_key{};
  bool remove = false;
  bool update_only = false;  // change an existing peer only; never create one
  std::optional<Key> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistent_keepalive;  // seconds; 0 turns it off
  bool replace_allowed_ips = false;
  std::vector<IpPrefix> allowed_ips;
  std::vector<IpPrefix> remove_allowed_ips;
  std::optional<int> protocol_version;
};

struct DeviceConfig {
  std::optional<Key> private_key;  // an all-zero key removes the private key
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;  // 0 removes the mark
  bool replace_peers = false;
  std::vector<PeerConfig> peers;
};

struct PeerState {
  Key public_key{};
  Key preshared_key{};
  std::optional<Endpoint> endpoint;
  uint16_t persistent_keepalive = 0;
  std::vector<IpPrefix> allowed_ips;
  int64_t last_handshake_sec = 0;  // Unix time; 0 when there was none
  int64_t last_handshake_nsec = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int protocol_version = 1;
  int path_mtu = 0;  // the learnt MTU of the path toward the endpoint; 0 when unknown
  uint64_t send_failures = 0;  // datagrams to the peer the system refused to send
};

struct DeviceState {
  std::optional<Key> private_key;
  std::optional<Key> public_key;
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  // Whether the UDP sockets are open: false while the interface is down or when no port could
  // be bound; listen_port is then the port the sockets will take.
  bool socket_open = false;
  // Packets dropped for their size (DeviceCounters::dropped_too_big); listed when not zero.
  uint64_t dropped_too_big = 0;
  std::vector<PeerState> peers;
};

// Zeroes the keys a change set or a snapshot holds once it has been used.
inline void WipeSecrets(DeviceConfig& c) {
  if (c.private_key) SecureZero(*c.private_key);
  for (PeerConfig& p : c.peers)
    if (p.preshared_key) SecureZero(*p.preshared_key);
}
inline void WipeSecrets(DeviceState& s) {
  if (s.private_key) SecureZero(*s.private_key);
  for (PeerState& p : s.peers) SecureZero(p.preshared_key);
}

}  // namespace veltrane::wg
