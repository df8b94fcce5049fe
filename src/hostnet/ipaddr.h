#pragma once
// IP address and prefix texts, read strictly: dotted decimal IPv4 without leading zeros, or
// IPv6 in its standard text forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace veltrane::hostnet {

struct IPAddr {
  int family = 0;                    // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
  int maxBits() const { return static_cast<int>(size()) * 8; }
};

struct IPPrefix {
  IPAddr addr;  // as written, host bits kept
  int bits = 0;
};

std::optional<IPAddr> ParseIP(std::string_view text);
// "address/bits" with bits a plain decimal number within the family's size.
std::optional<IPPrefix> ParseCIDR(std::string_view text);

std::string IPToString(const IPAddr& a);
// The prefix's network address: host bits cleared.
IPAddr NetworkAddress(const IPPrefix& p);
// The address in its 16-byte form: an IPv4 address as ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> To16(const IPAddr& a);

}  // namespace veltrane::hostnet
