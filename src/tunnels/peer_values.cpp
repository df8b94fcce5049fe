/*
 * Checks the addresses, ports and names of a peer description and turns allowed-IP texts into
 * prefixes for WireGuard. CheckPeerValues stops at the first value it refuses and returns the
 * reason; each allowed-IP text is split by PolicyParseIP and its records are checked one by one.
 * WireGuardPrefixes parses the same texts but leaves out and logs what it can't use instead of
 * failing. No state is kept between calls.
 */
#include "tunnels/peer_values.h"

#include <algorithm>
#include <cctype>

#include "logging/logger.h"
#include "policy/policy_parse_ip.h"

namespace veltrane::tunnels {
namespace {

// Compares byte by byte under the prefix length. For a /12 the first byte is compared whole (mask
// 0xff), the second under 0xff00 >> 4 cut to 0xf0, and then bits is used up. A /0 compares nothing
// and so contains every address of its family; the other family never matches.
bool Contains(const IpPrefix& prefix, const IpAddr& addr) {
  if (prefix.addr.is_v4() != addr.is_v4()) return false;
  int bits = prefix.bits;
  for (std::size_t i = 0; i < addr.size() && bits > 0; ++i, bits -= 8) {
    const int take = std::min(bits, 8);
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff00 >> take);
    if ((prefix.addr.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

// One allowed-IP text of the peer, as routes and scripts read it and as firewall rules read it.
Error CheckAllowedText(const std::string& field, const std::string& text, const RouteLimits& limits) {
  // An empty entry is accepted, while a text that yields no record is refused below.
  if (text.empty()) return Error();
  if (text.size() > 4096) return MakeError("%s entry of %d bytes is too long", field, text.size());
  const std::vector<policy::IPPolicy> records = policy::PolicyParseIP(text);
  if (records.empty()) return MakeError("%s %q: no address in it", field, text);
  for (const policy::IPPolicy& p : records) {
    // "any" is a word to ufw (every destination), never a host of ours.
    std::string lower = p.Address;
    // "any" in whatever case has only letters, so IsHostOrAddress would take it for a host name;
    // hence the separate test.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!IsHostOrAddress(p.Address) || lower == "any")
      return MakeError("%s %q: %q is no address", field, text, p.Address);
    if (p.Port < 0 || p.Port > 65535 || p.PortEnd < 0 || p.PortEnd > 65535)
      return MakeError("%s %q: port out of range", field, text);
    // An empty protocol passes, as all_of is true for an empty range.
    if (!std::all_of(p.Protocol.begin(), p.Protocol.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      return MakeError("%s %q: protocol %q", field, text, p.Protocol);
    auto [addr, err] = ParseIpAddr(p.Address);
    if (err) continue;  // a host name: firewall rules take it, routes are not made for it
    if (p.SubnetBits < 0 || p.SubnetBits > addr.max_bits())
      return MakeError("%s %q: prefix length %d", field, text, p.SubnetBits);
    const IpPrefix prefix{addr, static_cast<int>(p.SubnetBits)};
    if (prefix.bits < kShortestRoutePrefix && !limits.allowWideRoutes)
      return MakeError("%s %q: a /%d route is wider than /%d (allow_wide_routes permits it)", field, text, prefix.bits,
                       kShortestRoutePrefix);
    // Runs for wide routes too: allowWideRoutes lifts the length limit, not the protection of
    // these addresses.
    for (const RouteLimits::Protected& p2 : limits.addresses) {
      if (Contains(prefix, p2.addr))
        return MakeError("%s %q would route %s %s into the tunnel", field, text, p2.what, p2.addr.text());
    }
  }
  return Error();
}

}  // namespace

bool IsUsablePeerName(const std::string& s) {
  return !s.empty() && s.size() <= 255 &&
         std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool IsSingleIPv4(const std::string& text) {
  auto [addr, err] = ParseIpAddr(text);
  // Comparing with the printed form refuses a spelling that parses but prints differently.
  return !err && addr.is_v4() && addr.text() == text;
}

bool IsHostOrAddress(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  if (auto [addr, err] = ParseIpAddr(text); !err) return true;
  // Dash and dot are allowed inside a name but not as its first character.
  if (text.front() == '-' || text.front() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

std::vector<IpPrefix> WireGuardPrefixes(const std::vector<std::string>& texts, const char* what) {
  std::vector<IpPrefix> out;
  for (const std::string& text : texts) {
    for (const policy::IPPolicy& p : policy::PolicyParseIP(text)) {
      auto [addr, err] = ParseIpAddr(p.Address);
      // A prefix length that doesn't fit is turned into the same err as a failed parse, so both
      // are logged and skipped below.
      if (!err && (p.SubnetBits < 0 || p.SubnetBits > addr.max_bits()))
        err = MakeError("prefix length %d out of range", p.SubnetBits);
      if (err) {
        logging::Errorf("ERROR parsing %s address '%s/%d': %v\n", what, p.Address, p.SubnetBits, err);
        continue;
      }
      out.push_back({addr, static_cast<int>(p.SubnetBits)});
    }
  }
  return out;
}

Error CheckPeerValues(const rpc::PeerInfoResp& r, const RouteLimits& limits, bool update) {
  // A full description may leave both addresses empty and the port 0; SetEndpoint replaces port 0
  // with the default port.
  if (!update) {
    if (!IsUsablePeerName(r.PeerName)) return MakeError("peer name %q", r.PeerName);
    if (!IsSingleIPv4(r.VirtualIP)) return MakeError("vip %q is not a single IPv4 address", r.VirtualIP);
    if (!r.WgIPAddress.empty() && !IsHostOrAddress(r.WgIPAddress))
      return MakeError("wg_ipaddress %q is no address", r.WgIPAddress);
    if (!r.PublicIP.empty() && !IsHostOrAddress(r.PublicIP)) return MakeError("public_ip %q is no address", r.PublicIP);
    if (r.WgPort < 0 || r.WgPort > 65535) return MakeError("wg_port %d is no port", r.WgPort);
    for (const std::string& t : r.PeerAllowedIPs)
      if (Error e = CheckAllowedText("peer_allowed_ips", t, limits)) return e;
  }
  for (const std::string& t : r.AllowedIPs)
    if (Error e = CheckAllowedText("allowed_ips", t, limits)) return e;
  return Error();
}

}  // namespace veltrane::tunnels
