#include "wireguard/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace veltrane::wg {

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // inet_pton stops at a NUL byte, so "10.0.0.1\0junk" would read as 10.0.0.1.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos)
    return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddr a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.family = 4;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.family = 6;
    return a;
  }
  return std::nullopt;
}

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr r;
  r.family = 4;
  r.bytes[0] = a, r.bytes[1] = b, r.bytes[2] = c, r.bytes[3] = d;
  return r;
}

std::string IpAddr::ToString() const {
  if (!valid()) return "";
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

static bool ParseUnsigned(std::string_view s, unsigned max, unsigned* out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  IpPrefix p{*addr, static_cast<uint8_t>(addr->bits())};
  if (slash != std::string_view::npos) {
    unsigned bits = 0;
    if (!ParseUnsigned(text.substr(slash + 1), addr->bits(), &bits)) return std::nullopt;
    p.bits = static_cast<uint8_t>(bits);
  }
  for (int i = 0; i < 16; ++i) {
    int keep = p.bits - 8 * i;
    if (keep >= 8) continue;
    p.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return p;
}

std::string IpPrefix::ToString() const { return addr.ToString() + "/" + std::to_string(bits); }

bool IpPrefix::Contains(const IpAddr& a) const {
  if (a.family != addr.family) return false;
  for (int i = 0; i < 16 && 8 * i < bits; ++i) {
    int keep = bits - 8 * i;
    uint8_t mask = keep >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - keep));
    if ((a.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<Endpoint> Endpoint::Parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto a = IpAddr::Parse(host);
    if (!a || a->family != 6) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto a = IpAddr::Parse(host);
  unsigned p = 0;
  if (!a || !ParseUnsigned(port, 65535, &p)) return std::nullopt;
  Endpoint e;
  e.addr = *a;
  e.port = static_cast<uint16_t>(p);
  return e;
}

std::string Endpoint::ToString() const {
  if (!valid()) return "";
  if (addr.family == 6) return "[" + addr.ToString() + "]:" + std::to_string(port);
  return addr.ToString() + ":" + std::to_string(port);
}

}  // namespace veltrane::wg
