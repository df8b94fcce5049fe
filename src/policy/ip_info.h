#pragma once
// Records of the strict policy parser: what a gateway's firewall rules are built from.
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::policy {

// The transport protocol as written: the first three characters of an entry (tcp, udp, ...).
using TransportProtocol = std::string;

struct PortInfo {
  std::int64_t Port = 0;
  std::int64_t PortEnd = 0;  // 0 for a single port
  bool IsRange = false;

  // The port as a firewall rule takes it: "443", or "8000:8080" for a range.
  std::string ToString() const;

  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

struct IpInfo {
  std::string RuleName;  // never filled by the parser
  TransportProtocol Protocol;
  std::string IpAddress;  // without its prefix length; the whole name when IsFQDN
  std::int64_t Mask = 0;  // prefix length, 0 for a name
  std::vector<PortInfo> PortsInfo;
  bool IsFQDN = false;
  bool IsValid = false;

  friend bool operator==(const IpInfo&, const IpInfo&) = default;
};

}  // namespace veltrane::policy
