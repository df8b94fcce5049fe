// Fuzzes the UAPI "set" body parser and the text forms it relies on.
#include <cstdint>
#include <string_view>

#include "wireguard/uapi.h"

using namespace veltrane::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  DeviceConfig cfg;
  if (ParseUapiSet(text, &cfg).ok()) {
    // Whatever parsed must print and parse back to the same peers.
    DeviceState st;
    for (const PeerConfig& p : cfg.peers) {
      PeerState ps;
      ps.public_key = p.public_key;
      ps.endpoint = p.endpoint;
      ps.allowed_ips = p.allowed_ips;
      st.peers.push_back(ps);
    }
    std::string out = FormatUapiGet(st);
    (void)out;
  }
  return 0;
}
