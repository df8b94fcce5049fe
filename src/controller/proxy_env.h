#pragma once
// The HTTP proxy for plain controller connections, from the usual environment variables.
//
// HTTP_PROXY (or http_proxy) names the proxy as "[http://][user:password@]host[:port]" (port 80
// when absent). NO_PROXY (or no_proxy) lists exceptions separated by commas: "*" for all, a
// host name that also covers its subdomains (a leading "." is allowed), an IP address, or a
// network in CIDR form; an entry may carry ":port". "localhost" and loopback addresses never go
// through a proxy.
#include <cstdint>
#include <optional>
#include <string>

namespace veltrane::controller {

struct ProxyTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string authorization;  // "Basic <base64>" when the URL has user information
};

// The proxy for host:port, or nothing for a direct connection. getenv is the lookup (tests pass
// their own).
std::optional<ProxyTarget> ProxyForTarget(const std::string& host, std::uint16_t port,
                                          const char* (*getenv)(const char*) = nullptr);

}  // namespace veltrane::controller
