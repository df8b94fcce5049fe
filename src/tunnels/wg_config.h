#pragma once
// The daemon's only writer of WireGuard state: the device's keys, port and mark at start-up,
// one WireGuard peer per tunnel, and the listings that the monitor and the pages read. Every
// change goes through the configuration client (wgctrl), as an external `wg` would.
//
// Locks: WgMutex guards the device table; a second mutex guards the client handle (see
// wg_client.h). Neither is held while talking to the device.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/config.h"
#include "tunnels/peer.h"
#include "tunnels/wg_client.h"
#include "util/error.h"
#include "wgctrl/types.h"

namespace veltrane::tunnels {

// The persistent keepalive when the configuration's keepalive is 0.
inline constexpr std::chrono::seconds kDefaultKeepalive{30};

// One entry of WgDevices: the daemon's own device.
struct WgDeviceEntry {
  std::string name;
  std::int64_t listenPort = 0;  // as configured
  wgctrl::Key privateKey;
  wgctrl::Key publicKey;
};

// WireGuard's view of a device (WgGetDevices).
struct WgDevice {
  std::string Name;
  std::int64_t Port = 0;
  std::string PublicKey;  // padded base64
};

// WireGuard's view of a peer (WgGetPeers), keyed by PublicKey.
struct WgPeer {
  std::string DeviceName;
  std::string PublicKey;
  std::string Endpoint;    // "addr:port", "[v6]:port", or "<nil>" when it has none
  std::string AllowedIPs;  // CIDR texts joined by ", "
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
  std::chrono::system_clock::time_point LastHandshakeTime{};  // zero: no handshake yet
  std::int64_t PathMtu = 0;       // the learnt MTU of the path to the endpoint; 0: not learnt
  std::int64_t SendFailures = 0;  // datagrams to the peer that could not be sent
};

// The node's WireGuard configuration: the device table WgDevices (the daemon has one device),
// the device's listen port and the handle of the configuration client. The composition root
// builds one and hands it to the tunnels, the health monitor and the web node; a test builds
// its own with the client options it needs. A client peer's endpoint is left to roaming when the
// node's record says so.
class WireGuard {
 public:
  explicit WireGuard(const core::ClientData& clientData, wgctrl::Client::Options clientOptions = {})
      : clientData_(clientData), client_(std::move(clientOptions)) {}
  WireGuard(const WireGuard&) = delete;
  WireGuard& operator=(const WireGuard&) = delete;

  // Configures the daemon's device: private key (fatal when it does not parse), listen port and
  // firewall mark when not 0, every earlier peer removed. Returns the derived public key (the
  // caller keeps it in the configuration). Failures to reach the device are logged and the
  // daemon goes on.
  std::string WgInitialize(const core::WgConfig& wgConfig);

  // An entry of WgDevices (the daemon has one) without its private key, or none before
  // WgInitialize.
  std::optional<WgDeviceEntry> getDevice() const;

  // Applies cfg to the named device; a failure is logged and drops the client.
  Error WgConfigure(const std::string& deviceName, const wgctrl::Config& cfg);

  // AddPeer on the daemon's device.
  Error WgConfigurePeer(const PeerData& peer);
  // RemovePeer on the daemon's device.
  Error WgRemovePeer(const PeerData& peer);
  // Adds the peer, or updates it in place when the device already has its key (handshake,
  // session and counters stay): preshared key, keepalive, allowed IPs replaced (virtual IP /32
  // or the endpoint's address, then PeerAllowedIPs, then AllowedIPs) and, unless the peer is
  // left to roam, its endpoint.
  Error AddPeer(const WgDeviceEntry& device, const PeerData& peer);
  // Removes the WireGuard peer of WgKey; nothing when WgKey is empty.
  Error RemovePeer(const WgDeviceEntry& device, const PeerData& peer);

  // Base64 public key of the daemon's device; "" before WgInitialize.
  std::string WgGetMyPublicKey() const;
  // The listen port of the daemon's device as WireGuard reports it; 0 until known.
  std::int64_t WgListenPort() const { return listenPort_.load(); }
  // Devices and peers of the devices named in WgDevices; empty when they cannot be read.
  std::vector<WgDevice> WgGetDevices();
  std::map<std::string, WgPeer> WgGetPeers();
  // Logs every device and peer the client lists; learns the listen port while it is 0.
  void WgPrintAll();

 private:
  // The devices named in WgDevices, one request each.
  std::vector<wgctrl::Device> OwnDevices();
  bool IsOwnDevice(const std::string& name) const;
  std::vector<std::string> WgDeviceNames() const;

  const core::ClientData& clientData_;
  WgClientHandle client_;  // not held while talking to the device
  mutable std::shared_mutex mu_;  // WgMutex: guards devices_
  std::map<std::string, WgDeviceEntry> devices_;  // WgDevices
  std::atomic<std::int64_t> listenPort_{0};
};

// Resolves "host:port" (numeric or a name) to a UDP endpoint, preferring IPv4. An IPv6
// address must be in brackets.
std::pair<wgctrl::Endpoint, Error> ResolveUdpAddr(const std::string& hostPort);

}  // namespace veltrane::tunnels
