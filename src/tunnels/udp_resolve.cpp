// "host:port" to a UDP endpoint, with name lookup through the host's resolver.
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "tunnels/wg_config.h"
#include "util/ip_address.h"

namespace veltrane::tunnels {
namespace {

struct HostPort {
  std::string host, port;
  Error err;
};

// Splits at the port's colon; an IPv6 address must be in brackets, as in "[fd00::1]:51820".
HostPort SplitHostPort(const std::string& text) {
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) {
      hp.err = MakeError("address %s: missing ']' in address", text);
    } else if (close + 1 >= text.size() || text[close + 1] != ':') {
      hp.err = MakeError("address %s: missing port in address", text);
    } else {
      hp.host = text.substr(1, close - 1);
      hp.port = text.substr(close + 2);
    }
    return hp;
  }
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    hp.err = MakeError("address %s: missing port in address", text);
  } else if (text.find(':') != colon) {
    hp.err = MakeError("address %s: too many colons in address", text);
  } else {
    hp.host = text.substr(0, colon);
    hp.port = text.substr(colon + 1);
  }
  return hp;
}

}  // namespace

std::pair<wgctrl::Endpoint, Error> ResolveUdpAddr(const std::string& hostPort) {
  HostPort hp = SplitHostPort(hostPort);
  if (hp.err) return {{}, hp.err};
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (ec != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535 || hp.port.empty()) {
    return {{}, MakeError("address %s: invalid port", hostPort)};
  }
  // An endpoint without an address (neither WireGuard nor public IP known) cannot be reached.
  if (hp.host.empty()) return {{}, MakeError("address %s: missing host", hostPort)};

  wgctrl::Endpoint ep;
  ep.port = static_cast<std::uint16_t>(port);
  if (auto [ip, err] = wgctrl::ParseIpAddr(hp.host); !err) {
    ep.addr = ip;
    return {ep, Error()};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return {{}, MakeError("lookup %s: %s", hp.host, ::gai_strerror(rc))};
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (a->ai_family == AF_INET6 && !pick) pick = a;
  }
  Error err;
  if (!pick) {
    err = MakeError("lookup %s: no suitable address", hp.host);
  } else if (pick->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    ep.addr.family = wgctrl::IpAddr::Family::kV4;
    std::memcpy(ep.addr.bytes.data(), &sin->sin_addr, 4);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    ep.addr.family = wgctrl::IpAddr::Family::kV6;
    std::memcpy(ep.addr.bytes.data(), &sin6->sin6_addr, 16);
  }
  ::freeaddrinfo(res);
  return {ep, err};
}

}  // namespace veltrane::tunnels
