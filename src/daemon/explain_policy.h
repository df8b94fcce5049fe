#pragma once
// Which destinations, ports and protocols a policy text admits, for `explain`.
//
// The controller writes the allowed IPs of a policy as entries "[proto-]network[:ports]":
//   tcp-10.1.2.0/24:80,443,8000-8080;udp-10.9.0.1:53;10.20.0.0/16;2001:db8::/48
// Entries are separated by ";" (or by "," when the text holds no ";"; then a "," followed by a
// port continues the port list of the entry before). The route and firewall code each read only
// the part they act on (PolicyParseIP the network, GetNetworkInformation the ports of IPv4
// entries), so this reader takes both: a network of either family and every port value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ip_address.h"

namespace veltrane::daemon {

struct PortRange {
  std::uint16_t first = 0, last = 0;
};

struct PolicyEntry {
  std::string text;                // the entry as written
  std::string protocol;            // "tcp", "udp", ...; "" for every protocol
  std::optional<IpPrefix> network;  // none: a DNS name or a text that does not read
  std::vector<PortRange> ports;    // empty: every port, unless noPortReads
  bool noPortReads = false;        // ports were written but none reads: no port passes

  bool Covers(const IpAddr& dest) const;
  // Whether a packet to port/proto passes; port 0 (no port asked) passes any entry.
  bool Admits(std::uint16_t port, std::string_view proto) const;
  // "8080/tcp", "80,443,8000-8080/tcp", "every port".
  std::string PortsText() const;
};

std::vector<PolicyEntry> ReadPolicyEntries(std::string_view text);

// "10.1.2.0/24" (host bits cleared) or one address as a host prefix; none for anything else.
std::optional<IpPrefix> ReadNetwork(std::string_view text);
// "443" or "8000-8080" (the first below the last); none for anything else.
std::optional<PortRange> ReadPortRange(std::string_view text);

// Whether prefix holds addr (same family, the first prefix.bits bits equal).
bool PrefixHolds(const IpPrefix& prefix, const IpAddr& addr);

}  // namespace veltrane::daemon
