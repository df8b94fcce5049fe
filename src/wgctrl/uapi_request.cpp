// Requests: what a client sends (get=1, set=1 with its keys) and how a device reads them.
#include <cerrno>
#include <cstdint>

#include "wgctrl/uapi.h"
#include "wgctrl/uapi_fields.h"
#include "wgctrl/uapi_text.h"

namespace veltrane::wgctrl::uapi {
namespace {

RequestResult Fail(int errnum, Error e) {
  RequestResult r;
  r.errnum = errnum;
  r.error = std::move(e);
  return r;
}

// The flags of a set request take the single value "true".
bool ParseTrue(std::string_view v) { return v == "true"; }

// One key of the device part of a set request. Returns false for a bad value.
bool ApplyDeviceKey(std::string_view key, std::string_view value, Config* cfg, bool* known) {
  *known = true;
  if (auto ok = ReadCommonDeviceKey(key, value, cfg)) return *ok;
  if (key == "replace_peers") {
    if (!ParseTrue(value)) return false;
    cfg->replace_peers = true;
  } else {
    *known = false;
  }
  return true;
}

// One key of a peer section of a set request. Returns false for a bad value.
bool ApplyPeerKey(std::string_view key, std::string_view value, PeerConfig* p, bool* known) {
  *known = true;
  if (auto ok = ReadCommonPeerKey(key, value, p)) return *ok;
  if (key == "remove") {
    if (!ParseTrue(value)) return false;
    p->remove = true;
  } else if (key == "update_only") {
    if (!ParseTrue(value)) return false;
    p->update_only = true;
  } else if (key == "replace_allowed_ips") {
    if (!ParseTrue(value)) return false;
    p->replace_allowed_ips = true;
  } else if (key == "protocol_version") {
    return value == "1";  // the only version there is; nothing to store
  } else {
    *known = false;
  }
  return true;
}

}  // namespace

RequestResult ParseRequest(std::string_view message) {
  SplitResult split = SplitMessage(message);
  if (split.errnum) return Fail(split.errnum, split.error);
  if (split.lines.empty()) return Fail(EPROTO, MakeError("uapi: empty request"));

  RequestResult r;
  const KeyValue& op = split.lines.front();
  if (op.key == "get" && op.value == "1") {
    r.request.op = Operation::kGet;
    if (split.lines.size() > 1) {
      return Fail(EINVAL, MakeError("uapi: unexpected key %q in get request",
                                    std::string(split.lines[1].key)));
    }
    return r;
  }
  if (op.key != "set" || op.value != "1") {
    return Fail(EPROTO, MakeError("uapi: unknown operation %q", std::string(op.key) + "=" + std::string(op.value)));
  }

  r.request.op = Operation::kSet;
  Config& cfg = r.request.config;
  for (std::size_t i = 1; i < split.lines.size(); ++i) {
    const auto& [key, value] = split.lines[i];
    bool known = false, ok = true;
    if (key == "public_key") {
      auto [k, err] = ParseHexKey(value);
      if (err) return Fail(EINVAL, MakeError("uapi: bad public_key: %v", err));
      PeerConfig peer;
      peer.public_key = k;
      cfg.peers.push_back(std::move(peer));
      continue;
    }
    if (cfg.peers.empty()) {
      ok = ApplyDeviceKey(key, value, &cfg, &known);
    } else {
      ok = ApplyPeerKey(key, value, &cfg.peers.back(), &known);
    }
    if (!known) {
      return Fail(EINVAL, MakeError(cfg.peers.empty() ? "uapi: unknown device key %q"
                                                      : "uapi: unknown peer key %q",
                                    std::string(key)));
    }
    if (!ok) {
      return Fail(EINVAL,
                  MakeError("uapi: bad value for %s: %q", std::string(key), LoggableValue(key, value)));
    }
  }
  return r;
}

std::string SerializeGetRequest() { return "get=1\n\n"; }

std::string SerializeSetRequest(const Config& cfg) {
  std::string out = "set=1\n";
  auto line = [&out](std::string_view key, const std::string& value) {
    out.append(key).append("=").append(value).append("\n");
  };
  if (cfg.private_key) line("private_key", cfg.private_key->Hex());
  if (cfg.listen_port) line("listen_port", std::to_string(*cfg.listen_port));
  if (cfg.fwmark) line("fwmark", std::to_string(*cfg.fwmark));
  if (cfg.replace_peers) line("replace_peers", "true");
  for (const PeerConfig& p : cfg.peers) {
    line("public_key", p.public_key.Hex());
    if (p.remove) {
      line("remove", "true");
      continue;  // nothing else applies to a peer that goes away
    }
    if (p.update_only) line("update_only", "true");
    if (p.preshared_key) line("preshared_key", p.preshared_key->Hex());
    if (p.endpoint) line("endpoint", p.endpoint->text());
    if (p.persistent_keepalive) {
      line("persistent_keepalive_interval", std::to_string(p.persistent_keepalive->count()));
    }
    if (p.replace_allowed_ips) line("replace_allowed_ips", "true");
    for (const IpPrefix& ip : p.allowed_ips) line("allowed_ip", ip.text());
  }
  out += "\n";
  return out;
}

}  // namespace veltrane::wgctrl::uapi
