#pragma once
// IP addresses, prefixes and UDP endpoints as small value types with text forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::wg {

struct IpAddr {
  uint8_t family = 0;  // 4, 6, or 0 for none
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4 bytes

  static std::optional<IpAddr> Parse(std::string_view text);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  bool valid() const { return family == 4 || family == 6; }
  int bits() const { return family == 4 ? 32 : 128; }
  int size() const { return family == 4 ? 4 : 16; }
  std::string ToString() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct IpPrefix {
  IpAddr addr;
  uint8_t bits = 0;

  // "10.0.0.0/8", "fd00::/64"; a bare address means a host prefix. Host bits are cleared.
  static std::optional<IpPrefix> Parse(std::string_view text);
  std::string ToString() const;
  bool Contains(const IpAddr& a) const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

struct Endpoint {
  IpAddr addr;
  uint16_t port = 0;
  // Sticky source address for replies (set by a platform bind; empty otherwise).
  IpAddr src;
  int src_ifindex = 0;

  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  static std::optional<Endpoint> Parse(std::string_view text);
  bool valid() const { return addr.valid(); }
  std::string ToString() const;
  // Destination only; the sticky source does not make a different endpoint.
  bool SameDestination(const Endpoint& o) const { return addr == o.addr && port == o.port; }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace veltrane::wg
