// Fuzzes the UAPI "set" body parser and the text forms it relies on. Whatever parses is text
// (no NUL byte slips through a value), and the peers it describes, printed as a "get" reply
// without the counters, parse back as a "set" body to the same peers.
#include <cstdint>
#include <string>
#include <string_view>

#include "wireguard/uapi.h"

using namespace veltrane::wg;

namespace {

// The lines of a "get" reply that a "set" body takes as well.
std::string SettableLines(std::string_view reply) {
  std::string body;
  while (!reply.empty()) {
    size_t nl = reply.find('\n');
    std::string_view line = reply.substr(0, nl + 1);
    reply.remove_prefix(line.size());
    if (!line.starts_with("last_handshake_time_") && !line.starts_with("tx_bytes=") &&
        !line.starts_with("rx_bytes="))
      body += line;
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  DeviceConfig cfg;
  if (!ParseUapiSet(text, &cfg).ok()) return 0;
  // The body ends at its first empty line.
  size_t end = text.starts_with('\n') ? 0 : text.find("\n\n");
  if (text.substr(0, end).find('\0') != std::string_view::npos) __builtin_trap();

  DeviceState st;
  for (const PeerConfig& p : cfg.peers) {
    PeerState ps;
    ps.public_key = p.public_key;
    ps.preshared_key = p.preshared_key.value_or(Key{});
    ps.endpoint = p.endpoint;
    ps.persistent_keepalive = p.persistent_keepalive.value_or(0);
    ps.allowed_ips = p.allowed_ips;
    st.peers.push_back(ps);
  }
  DeviceConfig back;
  if (!ParseUapiSet(SettableLines(FormatUapiGet(st)), &back).ok()) __builtin_trap();
  if (back.peers.size() != cfg.peers.size()) __builtin_trap();
  for (size_t i = 0; i < cfg.peers.size(); ++i) {
    const PeerConfig &a = cfg.peers[i], &b = back.peers[i];
    if (a.public_key != b.public_key || a.endpoint != b.endpoint ||
        a.allowed_ips != b.allowed_ips ||
        a.preshared_key.value_or(Key{}) != b.preshared_key.value_or(Key{}) ||
        a.persistent_keepalive.value_or(0) != b.persistent_keepalive.value_or(0))
      __builtin_trap();
  }
  return 0;
}
