#pragma once
// Stable placeholders for what identifies a site in the debug bundle: IP addresses, host and
// peer names, and WireGuard keys. One Anonymizer serves every file of a bundle, so the same
// value becomes the same placeholder everywhere ("ip-3" in the routes is "ip-3" in the log).
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::bundle {

class Anonymizer {
 public:
  // A host name (kind "host") or peer name (kind "peer") to replace where it stands as a whole
  // word ("-", "." and "/" end a word: "eid-gw1" holds gw1). Names shorter than 3 bytes are
  // ignored: they would match inside ordinary words.
  void AddName(const std::string& name, std::string_view kind);

  // The text with every added name, every WireGuard key (44 bytes of base64 ending in "=")
  // and every IPv4 and IPv6 address replaced. Loopback, unspecified and link-local addresses
  // and netmasks stay: they tell nothing about the site. Private addresses are replaced too:
  // a site's underlay is often private space behind NAT and still names it.
  std::string Apply(std::string_view text);

 private:
  std::string Placeholder(const std::string& value, std::string_view kind);
  std::string ReplaceNames(std::string_view text) const;

  std::map<std::string, std::string> names_;  // name -> placeholder
  std::map<std::string, std::string> seen_;   // address or key -> placeholder
  std::map<std::string, int> counters_;       // per kind
};

}  // namespace veltrane::bundle
