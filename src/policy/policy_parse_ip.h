#pragma once
// The lenient reader of policy address texts, used for routes, WireGuard allowed IPs and script
// variables. It never fails: an entry it cannot read is dropped, a number it cannot read is 0.
//
//   10.1.2.0/24;tcp-10.9.0.1:443   entries split at ";" (or at "," when there is no ";")
//   udp-10.1.2.9/32:5000-5010      protocol "-" address "/" bits ":" port "-" last port
//   2001:db8::10.443               an IPv6 entry takes its port after a "."
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::policy {

struct IPPolicy {
  std::string Address;          // the address part, blanks trimmed
  std::int64_t SubnetBits = 0;  // prefix length; 32 when the entry gives none
  std::string Protocol;         // the part before "-", empty when none
  std::int64_t Port = 0;        // first port, 0 when none
  std::int64_t PortEnd = 0;     // last port of a range, 0 when none

  friend bool operator==(const IPPolicy&, const IPPolicy&) = default;
};

// The records of every readable entry, in entry order. No range is checked: a prefix length
// of 40 or a port above 65535 comes out as written.
std::vector<IPPolicy> PolicyParseIP(std::string_view text);

// "{Address SubnetBits Protocol Port PortEnd}", the record's default text form.
std::string to_text(const IPPolicy& p);

}  // namespace veltrane::policy
