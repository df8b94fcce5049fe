#include "util/ip_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace veltrane {
namespace {

// A decimal without sign or leading '+', fitting in max.
bool ParseDecimal(std::string_view s, std::uint64_t max, std::uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

IpAddr IpAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  return ip;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(address_family(), bytes.data(), buf, sizeof buf);
  return buf;
}

std::string Endpoint::text() const {
  std::string a = addr.text();
  if (!addr.is_v4()) a = "[" + a + "]";
  return a + ":" + std::to_string(port);
}

std::string IpPrefix::text() const { return addr.text() + "/" + std::to_string(bits); }

IpPrefix IpPrefix::Masked() const {
  IpPrefix p = *this;
  int nbytes = addr.max_bits() / 8;
  for (int i = 0; i < nbytes; ++i) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    p.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
  return p;
}

std::pair<IpAddr, Error> ParseIpAddr(std::string_view text) {
  IpAddr ip;
  std::string s(text);  // inet_pton needs a terminated string
  if (s.find('\0') != std::string::npos) {
    // fall through to the error: an embedded NUL would cut the text short
  } else if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return {ip, Error()};
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddr::Family::kV6;
    return {ip, Error()};
  }
  return {IpAddr(), MakeError("invalid IP address %q", std::string(text))};
}

std::pair<Endpoint, Error> ParseEndpoint(std::string_view text) {
  auto bad = [&] { return std::pair{Endpoint(), MakeError("invalid endpoint %q", std::string(text))}; };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::uint64_t p = 0;
  if (!ParseDecimal(port, 65535, &p)) return bad();
  auto [ip, err] = ParseIpAddr(host);
  // IPv6 needs the brackets, IPv4 must not have them.
  if (err || ip.is_v4() == bracketed) return bad();
  return {Endpoint{ip, static_cast<std::uint16_t>(p)}, Error()};
}

std::pair<IpPrefix, Error> ParseIpPrefix(std::string_view text) {
  auto bad = [&] { return std::pair{IpPrefix(), MakeError("invalid IP prefix %q", std::string(text))}; };
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto [ip, err] = ParseIpAddr(text.substr(0, slash));
  std::uint64_t bits = 0;
  if (err || !ParseDecimal(text.substr(slash + 1), ip.max_bits(), &bits)) return bad();
  return {IpPrefix{ip, static_cast<int>(bits)}, Error()};
}

}  // namespace veltrane
