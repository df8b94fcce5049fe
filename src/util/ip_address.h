#pragma once
// Numeric IP addresses, UDP endpoints and CIDR prefixes, read strictly in the text forms that
// WireGuard's configuration socket and route and address settings use: "192.0.2.1",
// "2001:db8::1"; "192.0.2.1:51820", "[2001:db8::1]:51820"; "10.0.0.0/24", "fd00::/64".
// No host names and no IPv6 zones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include "util/error.h"

namespace veltrane {

struct IpAddr {
  enum class Family : std::uint8_t { kV4 = 4, kV6 = 6 };
  Family family = Family::kV4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static IpAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  bool is_v4() const { return family == Family::kV4; }
  int max_bits() const { return is_v4() ? 32 : 128; }
  // How many of the bytes the address uses: 4 or 16.
  std::size_t size() const { return is_v4() ? 4 : 16; }
  // AF_INET or AF_INET6, for the socket and netlink interfaces.
  int address_family() const { return is_v4() ? AF_INET : AF_INET6; }
  std::string text() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct Endpoint {
  IpAddr addr;
  std::uint16_t port = 0;
  // "a.b.c.d:port" or "[v6]:port"
  std::string text() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct IpPrefix {
  IpAddr addr;
  int bits = 0;
  // "addr/bits", the address as given (host bits are not cleared)
  std::string text() const;
  // The same prefix with the host bits cleared.
  IpPrefix Masked() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

std::pair<IpAddr, Error> ParseIpAddr(std::string_view text);
std::pair<Endpoint, Error> ParseEndpoint(std::string_view text);
std::pair<IpPrefix, Error> ParseIpPrefix(std::string_view text);

}  // namespace veltrane
