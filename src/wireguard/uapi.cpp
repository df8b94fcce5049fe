#include "wireguard/uapi.h"

#include <cerrno>
#include <charconv>

#include "wireguard/keys.h"

namespace veltrane::wg {
namespace {

template <class T>
bool ParseNumber(std::string_view s, T* out) {
  if (s.empty()) return false;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

Status Invalid(std::string_view key, std::string_view what) {
  return Status::Fail(EINVAL, std::string(what) + " for " + std::string(key));
}

Status ParseDeviceKey(std::string_view key, std::string_view value, DeviceConfig* cfg) {
  if (key == "private_key") {
    auto k = KeyFromHex(value);
    if (!k) return Invalid(key, "bad key");
    cfg->private_key = *k;
    SecureZero(*k);
  } else if (key == "listen_port") {
    uint16_t port;
    if (!ParseNumber(value, &port)) return Invalid(key, "bad port");
    cfg->listen_port = port;
  } else if (key == "fwmark") {
    uint32_t mark = 0;
    if (!value.empty() && !ParseNumber(value, &mark)) return Invalid(key, "bad mark");
    cfg->fwmark = mark;
  } else if (key == "replace_peers") {
    if (value != "true") return Invalid(key, "bad value");
    cfg->replace_peers = true;
  } else {
    return Invalid(key, "unknown device key");
  }
  return Status::Ok();
}

Status ParsePeerKey(std::string_view key, std::string_view value, PeerConfig* peer) {
  if (key == "remove") {
    if (value != "true") return Invalid(key, "bad value");
    peer->remove = true;
  } else if (key == "update_only") {
    if (value != "true") return Invalid(key, "bad value");
    peer->update_only = true;
  } else if (key == "preshared_key") {
    auto k = KeyFromHex(value);
    if (!k) return Invalid(key, "bad key");
    peer->preshared_key = *k;
    SecureZero(*k);
  } else if (key == "endpoint") {
    auto ep = Endpoint::Parse(value);
    if (!ep) return Invalid(key, "bad endpoint");
    peer->endpoint = *ep;
  } else if (key == "persistent_keepalive_interval") {
    uint16_t secs;
    if (!ParseNumber(value, &secs)) return Invalid(key, "bad interval");
    peer->persistent_keepalive = secs;
  } else if (key == "replace_allowed_ips") {
    if (value != "true") return Invalid(key, "bad value");
    peer->replace_allowed_ips = true;
  } else if (key == "allowed_ip") {
    bool remove = !value.empty() && value[0] == '-';
    auto p = IpPrefix::Parse(remove ? value.substr(1) : value);
    if (!p) return Invalid(key, "bad prefix");
    (remove ? peer->remove_allowed_ips : peer->allowed_ips).push_back(*p);
  } else if (key == "protocol_version") {
    int v;
    if (!ParseNumber(value, &v) || v != 1) return Invalid(key, "unsupported version");
    peer->protocol_version = v;
  } else {
    return Invalid(key, "unknown peer key");
  }
  return Status::Ok();
}

Status ParseUapiSetInto(std::string_view body, DeviceConfig& cfg) {
  PeerConfig* peer = nullptr;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Status::Fail(EINVAL, "line without '='");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = KeyFromHex(value);
      if (!k) return Invalid(key, "bad key");
      peer = &cfg.peers.emplace_back();
      peer->public_key = *k;
      continue;
    }
    Status st = peer ? ParsePeerKey(key, value, peer) : ParseDeviceKey(key, value, &cfg);
    if (st) return st;
  }
  return Status::Ok();
}

}  // namespace

Status ParseUapiSet(std::string_view body, DeviceConfig* out) {
  DeviceConfig cfg;
  // Room for every peer up front: a growing vector would leave copies of preshared keys behind.
  size_t peers = 0;
  for (size_t at = 0; (at = body.find("public_key=", at)) != std::string_view::npos; ++at) ++peers;
  cfg.peers.reserve(peers);
  Status st = ParseUapiSetInto(body, cfg);
  if (st.ok()) *out = cfg;
  WipeSecrets(cfg);
  return st;
}

std::string FormatUapiGet(const DeviceState& s) {
  // The reply carries the private and preshared keys: it grows only through SecureAppend, so
  // no copy of them is left behind in a freed buffer.
  std::string out;
  auto line = [&](std::string_view key, const std::string& value) {
    SecureAppend(out, key);
    SecureAppend(out, "=");
    SecureAppend(out, value);
    SecureAppend(out, "\n");
  };
  auto key_line = [&](std::string_view key, const Key& value) {
    SecureAppend(out, key);
    SecureAppend(out, "=");
    AppendKeyHex(out, value);
    SecureAppend(out, "\n");
  };
  if (s.private_key) key_line("private_key", *s.private_key);
  if (s.listen_port) line("listen_port", std::to_string(s.listen_port));
  if (s.fwmark) line("fwmark", std::to_string(s.fwmark));
  // Ours alone, like path_mtu below: packets too big for the device's buffers, or for a peer's
  // path with DF set.
  if (s.dropped_too_big) line("dropped_too_big", std::to_string(s.dropped_too_big));
  for (const PeerState& p : s.peers) {
    line("public_key", KeyToHex(p.public_key));
    key_line("preshared_key", p.preshared_key);
    line("protocol_version", std::to_string(p.protocol_version));
    if (p.endpoint) line("endpoint", p.endpoint->ToString());
    line("last_handshake_time_sec", std::to_string(p.last_handshake_sec));
    line("last_handshake_time_nsec", std::to_string(p.last_handshake_nsec));
    line("tx_bytes", std::to_string(p.tx_bytes));
    line("rx_bytes", std::to_string(p.rx_bytes));
    line("persistent_keepalive_interval", std::to_string(p.persistent_keepalive));
    // Ours alone: clients of the protocol skip keys they do not know.
    if (p.path_mtu) line("path_mtu", std::to_string(p.path_mtu));
    if (p.send_failures) line("send_failures", std::to_string(p.send_failures));
    for (const IpPrefix& ip : p.allowed_ips) line("allowed_ip", ip.ToString());
  }
  return out;
}

}  // namespace veltrane::wg
