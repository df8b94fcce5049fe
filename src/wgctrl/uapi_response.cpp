// Responses: what a device answers (device and peer keys, errno) and how a client reads them.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "wgctrl/uapi.h"
#include "wgctrl/uapi_fields.h"
#include "wgctrl/uapi_text.h"

namespace veltrane::wgctrl::uapi {
namespace {

constexpr std::uint64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// "errno=N" with N a signed decimal. Returns false when the value is not a number.
bool ParseErrno(std::string_view v, std::int64_t* out) {
  bool neg = !v.empty() && v.front() == '-';
  if (neg) v.remove_prefix(1);
  std::uint64_t n = 0;
  if (!ParseUint(v, std::numeric_limits<std::int32_t>::max(), &n)) return false;
  *out = neg ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
  return true;
}

Error ErrnoError(std::int64_t e) {
  int pos = static_cast<int>(e < 0 ? -e : e);
  return MakeError("device answered errno=%d (%s)", e, std::strerror(pos));
}

Error BadValue(std::string_view key, std::string_view value) {
  return MakeError("uapi: bad value for %s in response: %q", std::string(key),
                   LoggableValue(key, value));
}

bool IsPeerKey(std::string_view key) {
  for (std::string_view k : {"preshared_key", "endpoint", "persistent_keepalive_interval",
                             "last_handshake_time_sec", "last_handshake_time_nsec", "rx_bytes",
                             "tx_bytes", "protocol_version", "allowed_ip", "path_mtu", "send_failures"}) {
    if (key == k) return true;
  }
  return false;
}

bool IsDeviceKey(std::string_view key) {
  return key == "private_key" || key == "listen_port" || key == "fwmark";
}

// One peer key; false for a bad value. Unknown keys are skipped.
bool ReadPeerKey(std::string_view key, std::string_view value, Peer* p) {
  if (auto ok = ReadCommonPeerKey(key, value, p)) return *ok;
  std::uint64_t n = 0;
  if (key == "last_handshake_time_sec") {
    if (!ParseUint(value, kMaxInt64, &n)) return false;
    p->last_handshake.sec = static_cast<std::int64_t>(n);
  } else if (key == "last_handshake_time_nsec") {
    if (!ParseUint(value, 999'999'999, &n)) return false;
    p->last_handshake.nsec = static_cast<std::int64_t>(n);
  } else if (key == "rx_bytes") {
    if (!ParseUint(value, kMaxInt64, &n)) return false;
    p->rx_bytes = static_cast<std::int64_t>(n);
  } else if (key == "tx_bytes") {
    if (!ParseUint(value, kMaxInt64, &n)) return false;
    p->tx_bytes = static_cast<std::int64_t>(n);
  } else if (key == "protocol_version") {
    if (!ParseUint(value, std::numeric_limits<std::int32_t>::max(), &n)) return false;
    p->protocol_version = static_cast<int>(n);
  } else if (key == "path_mtu") {
    if (!ParseUint(value, std::numeric_limits<std::uint16_t>::max(), &n)) return false;
    p->path_mtu = static_cast<int>(n);
  } else if (key == "send_failures") {
    if (!ParseUint(value, kMaxInt64, &n)) return false;
    p->send_failures = static_cast<std::int64_t>(n);
  }
  return true;
}

}  // namespace

Error ParseGetResponse(std::string_view message, Device* out) {
  SplitResult split = SplitMessage(message);
  if (split.errnum) return split.error;
  if (split.lines.empty() || split.lines.back().key != "errno") {
    return MakeError("uapi: response does not end with errno");
  }
  std::int64_t e = 0;
  if (!ParseErrno(split.lines.back().value, &e)) return BadValue("errno", split.lines.back().value);
  if (e != 0) return ErrnoError(e);

  Device d;
  d.name = out->name;
  d.type = out->type;
  for (std::size_t i = 0; i + 1 < split.lines.size(); ++i) {
    const auto& [key, value] = split.lines[i];
    bool ok = true;
    if (key == "errno") {
      return MakeError("uapi: errno before the end of the response");
    } else if (key == "public_key") {
      auto [k, err] = ParseHexKey(value);
      ok = !err;
      if (ok) d.peers.emplace_back().public_key = k;
    } else if (d.peers.empty()) {
      if (IsPeerKey(key)) return MakeError("uapi: peer key %s before any public_key", std::string(key));
      ok = ReadCommonDeviceKey(key, value, &d).value_or(true);  // others are skipped
    } else if (IsDeviceKey(key)) {
      return MakeError("uapi: device key %s after the first peer", std::string(key));
    } else {
      ok = ReadPeerKey(key, value, &d.peers.back());
    }
    if (!ok) return BadValue(key, value);
  }
  if (d.private_key && d.private_key->IsZero()) d.private_key.reset();
  if (d.private_key) {
    auto [pub, err] = d.private_key->PublicKey();
    if (err) return err;
    d.public_key = pub;
  }
  *out = std::move(d);
  return Error();
}

Error ParseSetResponse(std::string_view message) {
  SplitResult split = SplitMessage(message);
  if (split.errnum) return split.error;
  if (split.lines.size() != 1 || split.lines.front().key != "errno") {
    return MakeError("uapi: set response is not a single errno line");
  }
  std::int64_t e = 0;
  if (!ParseErrno(split.lines.front().value, &e)) return BadValue("errno", split.lines.front().value);
  return e == 0 ? Error() : ErrnoError(e);
}

std::string SerializeGetResponse(const Device& dev) {
  std::string out;
  auto line = [&out](std::string_view key, const std::string& value) {
    out.append(key).append("=").append(value).append("\n");
  };
  if (dev.private_key && !dev.private_key->IsZero()) line("private_key", dev.private_key->Hex());
  if (dev.listen_port) line("listen_port", std::to_string(dev.listen_port));
  if (dev.fwmark) line("fwmark", std::to_string(dev.fwmark));
  for (const Peer& p : dev.peers) {
    line("public_key", p.public_key.Hex());
    line("preshared_key", p.preshared_key.Hex());
    if (p.protocol_version) line("protocol_version", std::to_string(p.protocol_version));
    if (p.endpoint) line("endpoint", p.endpoint->text());
    line("last_handshake_time_sec", std::to_string(p.last_handshake.sec));
    line("last_handshake_time_nsec", std::to_string(p.last_handshake.nsec));
    line("tx_bytes", std::to_string(p.tx_bytes));
    line("rx_bytes", std::to_string(p.rx_bytes));
    line("persistent_keepalive_interval", std::to_string(p.persistent_keepalive.count()));
    if (p.path_mtu) line("path_mtu", std::to_string(p.path_mtu));
    if (p.send_failures) line("send_failures", std::to_string(p.send_failures));
    for (const IpPrefix& ip : p.allowed_ips) line("allowed_ip", ip.text());
  }
  out += "errno=0\n\n";
  return out;
}

std::string SerializeErrno(int errnum) {
  return errnum == 0 ? "errno=0\n\n" : "errno=-" + std::to_string(errnum < 0 ? -errnum : errnum) + "\n\n";
}

}  // namespace veltrane::wgctrl::uapi
