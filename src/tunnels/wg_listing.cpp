// Reading devices and peers back from WireGuard: for the peer monitor, the pages and the log.
#include "logging/logger.h"
#include "tunnels/wg_config.h"

namespace veltrane::tunnels {
namespace {

std::string JoinPrefixes(const std::vector<wgctrl::IpPrefix>& ips) {
  std::string out;
  for (const wgctrl::IpPrefix& p : ips) {
    if (!out.empty()) out += ", ";
    out += p.text();
  }
  return out;
}

}  // namespace

// The devices named in WgDevices, one request each: a socket of some other program in the
// shared socket directory can neither fail nor delay these listings.
std::vector<wgctrl::Device> WireGuard::OwnDevices() {
  auto [client, err] = client_.getClient();
  if (err) return {};
  std::vector<wgctrl::Device> out;
  for (const std::string& name : WgDeviceNames()) {
    auto [dev, derr] = client->Device(name);
    if (derr) {
      logging::Errorf("failed to get devices: %v", derr);
      client_.closeClient(client);
      return {};
    }
    out.push_back(std::move(dev));
  }
  return out;
}

std::vector<WgDevice> WireGuard::WgGetDevices() {
  std::vector<WgDevice> out;
  for (const wgctrl::Device& d : OwnDevices()) {
    out.push_back({d.name, d.listen_port, d.public_key ? d.public_key->Base64() : std::string()});
  }
  return out;
}

std::map<std::string, WgPeer> WireGuard::WgGetPeers() {
  std::map<std::string, WgPeer> out;
  for (const wgctrl::Device& d : OwnDevices()) {
    for (const wgctrl::Peer& p : d.peers) {
      WgPeer w;
      w.DeviceName = d.name;
      w.PublicKey = p.public_key.Base64();
      w.Endpoint = p.endpoint ? p.endpoint->text() : "<nil>";
      w.AllowedIPs = JoinPrefixes(p.allowed_ips);
      w.RxBytes = p.rx_bytes;
      w.TxBytes = p.tx_bytes;
      w.LastHandshakeTime = p.last_handshake.ToTimePoint();
      w.PathMtu = p.path_mtu;
      w.SendFailures = p.send_failures;
      out[w.PublicKey] = std::move(w);
    }
  }
  return out;
}

void WireGuard::WgPrintAll() {
  auto [client, err] = client_.getClient();
  if (err) return;
  auto [devices, lerr] = client->Devices();
  if (lerr) {
    logging::Errorf("failed to get devices: %v", lerr);
    client_.closeClient(client);
    return;
  }
  for (const wgctrl::Device& d : devices) {
    logging::Infof("interface: %s (%s) port %d %s\n", d.name, wgctrl::DeviceTypeText(d.type), d.listen_port,
                   d.public_key ? d.public_key->Base64() : std::string());
    for (const wgctrl::Peer& p : d.peers) {
      logging::Infof("   peer: %s endpoint: %s allowed ips: %s latest-handshake: %s transfer: %d B received, %d B sent\n",
                     p.public_key.Base64(), p.endpoint ? p.endpoint->text() : "<nil>", JoinPrefixes(p.allowed_ips),
                     FormatTime(p.last_handshake.ToTimePoint()), p.rx_bytes, p.tx_bytes);
    }
    if (listenPort_.load() == 0 && IsOwnDevice(d.name)) listenPort_ = d.listen_port;
  }
}

}  // namespace veltrane::tunnels
