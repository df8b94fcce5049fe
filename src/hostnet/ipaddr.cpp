#include "hostnet/ipaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace veltrane::hostnet {

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IPAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::optional<IPPrefix> ParseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIP(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > addr->maxBits()) return std::nullopt;
  return IPPrefix{*addr, n};
}

std::string IPToString(const IPAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(a.family, a.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

IPAddr NetworkAddress(const IPPrefix& p) {
  IPAddr out = p.addr;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int keep = p.bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    out.bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
  return out;
}

std::array<std::uint8_t, 16> To16(const IPAddr& a) {
  if (a.family == AF_INET6) return a.bytes;
  std::array<std::uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, a.bytes.data(), 4);
  return out;
}

}  // namespace veltrane::hostnet
