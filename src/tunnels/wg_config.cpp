// WireGuard configuration: the daemon's device at start-up and one WireGuard peer per tunnel.
#include "tunnels/wg_config.h"

#include <shared_mutex>

#include "core/client.h"
#include "logging/logger.h"

namespace veltrane::tunnels {
namespace {

std::chrono::seconds KeepaliveInterval() {
  std::int64_t k = core::Config.Wireguard.Keepalive;
  return k != 0 ? std::chrono::seconds(k) : kDefaultKeepalive;
}

// The allowed prefixes of a peer, in the order WireGuard gets them.
std::vector<wgctrl::IpPrefix> AllowedPrefixes(const PeerData& peer, const wgctrl::Endpoint& resolved) {
  std::vector<wgctrl::IpPrefix> out;
  if (!peer.VirtualIP.empty()) {
    logging::Infof("Add peer VirtualIP (%s/32) to AllowedIPs on wireguard for peer %s\n", peer.VirtualIP, peer.Name);
    if (auto [p, err] = wgctrl::ParseIpPrefix(peer.VirtualIP + "/32"); err) {
      logging::Errorf("ERROR parsing peer's VirtualIP address '%s': %v\n", peer.VirtualIP, err);
    } else {
      out.push_back(p.Masked());
    }
  } else {
    out.push_back({resolved.addr, resolved.addr.max_bits()});
  }
  // Read once from the controller's texts (WireGuardPrefixes); only the host bits are cleared.
  auto add = [&](const std::vector<IpPrefix>& prefixes, const char* what) {
    for (const IpPrefix& p : prefixes) {
      logging::Infof("Add %s %s to wireguard for peer %s\n", what, p.text(), peer.Name);
      out.push_back(p.Masked());
    }
  };
  add(peer.PeerAllowedPrefixes, "PeerAllowedIP");
  add(peer.AllowedPrefixes, "AllowedIP");
  return out;
}

}  // namespace

bool WireGuard::IsOwnDevice(const std::string& name) const {
  std::shared_lock lk(mu_);
  return devices_.count(name) != 0;
}

std::optional<WgDeviceEntry> WireGuard::getDevice() const {
  std::shared_lock lk(mu_);
  if (devices_.empty()) return std::nullopt;
  // Peer operations need the name and the public key; the private key is not copied out.
  const WgDeviceEntry& e = devices_.begin()->second;
  WgDeviceEntry out;
  out.name = e.name;
  out.listenPort = e.listenPort;
  out.publicKey = e.publicKey;
  return out;
}

std::string WireGuard::WgInitialize(const core::WgConfig& wgConfig) {
  std::string name = wgConfig.Device.empty() ? std::string(core::kDefaultDeviceName) : wgConfig.Device;
  {
    std::unique_lock lk(mu_);
    WgDeviceEntry& e = devices_[name];
    e.name = name;
    e.listenPort = wgConfig.Port;
  }
  auto [priv, perr] = wgctrl::ParseKey(wgConfig.PrivateKey);
  if (perr) logging::Fatalf("Failed to parse private key: %v\n", perr);
  auto [pub, derr] = priv.PublicKey();
  if (derr) logging::Fatalf("Failed to parse private key: %v\n", derr);
  const std::string publicKey = pub.Base64();
  logging::Infof("WgInitialize: Device %s PublicKey %s\n", name, publicKey);
  {
    std::unique_lock lk(mu_);
    WgDeviceEntry& e = devices_[name];
    e.privateKey = priv;
    e.publicKey = pub;
  }

  wgctrl::Config cfg;
  cfg.private_key = priv;
  if (wgConfig.Port != 0) cfg.listen_port = static_cast<std::uint16_t>(wgConfig.Port);
  if (wgConfig.FWmark != 0) cfg.fwmark = static_cast<std::uint32_t>(wgConfig.FWmark);
  cfg.replace_peers = true;
  if (Error err = WgConfigure(name, cfg)) {
    logging::Errorf("Failed to configure device %s: %v\n", name, err);
    return publicKey;
  }
  logging::Infof("Configured wireguard device %s public-key %s\n", name, publicKey);
  WgPrintAll();
  return publicKey;
}

Error WireGuard::WgConfigure(const std::string& deviceName, const wgctrl::Config& cfg) {
  auto [client, err] = client_.getClient();
  if (err) return err;
  if (Error e = client->ConfigureDevice(deviceName, cfg)) {
    logging::Errorf("failed to configure device %s: %v", deviceName, e);
    client_.closeClient(client);
    return e;
  }
  return Error();
}

Error WireGuard::WgConfigurePeer(const PeerData& peer) {
  auto dev = getDevice();
  return AddPeer(dev ? *dev : WgDeviceEntry{}, peer);
}

Error WireGuard::WgRemovePeer(const PeerData& peer) {
  auto dev = getDevice();
  return RemovePeer(dev ? *dev : WgDeviceEntry{}, peer);
}

Error WireGuard::AddPeer(const WgDeviceEntry& device, const PeerData& peer) {
  // One set request, no removal first: a key that the device already has is updated in place,
  // so a repeated PeerInfo keeps the peer's session, counters and learnt endpoint.
  auto [key, kerr] = wgctrl::ParseKey(peer.WgKey);
  if (kerr) {
    logging::Errorf("ERROR base64 decode of WgKey '%s': %v\n", peer.WgKey, kerr);
    return kerr;
  }
  // Every field is sent, the absent ones as a fresh peer has them: the update happens in place,
  // so a field left out would keep what an earlier PeerInfo set (a preshared key the controller
  // has dropped would go on failing every handshake).
  wgctrl::Key psk;  // all zero: WireGuard treats it as none
  if (!peer.WgPresharedKey.empty()) {
    auto [k, err] = wgctrl::ParseKey(peer.WgPresharedKey);
    if (err) {
      // The error names only the position of the fault, never the key's text.
      logging::Errorf("ERROR base64 decode of PresharedKey: %v\n", err);
    } else {
      psk = k;
    }
  }
  auto [resolved, rerr] = ResolveUdpAddr(peer.Endpoint);
  if (rerr) {
    logging::Errorf("ERROR resolving UDP address '%s': %v\n", peer.Endpoint, rerr);
    return rerr;
  }

  wgctrl::PeerConfig pc;
  pc.public_key = key;
  pc.preshared_key = psk;
  pc.persistent_keepalive = KeepaliveInterval();
  pc.replace_allowed_ips = true;
  pc.allowed_ips = AllowedPrefixes(peer, resolved);
  bool roaming = clientData_.Snapshot().EnableRoaming;
  if (peer.Initiate || peer.Role == "S" || !roaming) {
    pc.endpoint = resolved;
  } else {
    // The one field not reset: the protocol cannot clear an endpoint, and the device's is the one
    // it learnt from the peer's own authenticated packets, which roaming keeps up to date.
    logging::Infof("Not setting wireguard endpoint for %s to enable roaming\n", peer.Name);
  }

  wgctrl::Config cfg;
  cfg.peers.push_back(std::move(pc));
  if (Error err = WgConfigure(device.name, cfg)) {
    logging::Errorf("failed to configure Peer %s: %v", peer.Name, err);
    return err;
  }
  logging::Infof("Added peer %s %s %s (%s) I=%t %s to wireguard\n", peer.Name, peer.PublicIP, peer.Endpoint,
                 resolved.text(), peer.Initiate, peer.WgKey);
  return Error();
}

Error WireGuard::RemovePeer(const WgDeviceEntry& device, const PeerData& peer) {
  if (peer.WgKey.empty()) return Error();
  auto [key, kerr] = wgctrl::ParseKey(peer.WgKey);
  if (kerr) {
    logging::Errorf("Bad Public Key '%s' for peer %s\n", peer.WgKey, peer.Name);
    return kerr;
  }
  wgctrl::PeerConfig pc;
  pc.public_key = key;
  pc.remove = true;
  wgctrl::Config cfg;
  cfg.peers.push_back(pc);
  if (Error err = WgConfigure(device.name, cfg)) {  // drops the client on failure
    logging::Errorf("failed to remove peer %s: %v", peer.Name, err);
    return err;
  }
  logging::Infof("Removed peer %s (WG Key: %s) from wireguard\n", peer.Name, peer.WgKey);
  return Error();
}

std::string WireGuard::WgGetMyPublicKey() const {
  auto dev = getDevice();
  return dev ? dev->publicKey.Base64() : std::string();
}

std::vector<std::string> WireGuard::WgDeviceNames() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> names;
  for (const auto& [name, e] : devices_) names.push_back(name);
  return names;
}

}  // namespace veltrane::tunnels
