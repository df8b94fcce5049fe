#include "web/access.h"

#include <algorithm>
#include <cctype>

namespace veltrane::web {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool loopbackName(std::string_view name) {
  return equalsIgnoreCase(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

// "name[:port]" naming one of our loopback names and our port.
bool authorityAllowed(std::string_view authority, std::uint16_t port) {
  std::string_view name = authority;
  std::string_view portText;
  // The port follows the last colon, unless that colon sits inside an IPv6 literal.
  std::size_t colon = authority.rfind(':');
  bool hasPort = colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
  if (hasPort) {
    name = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }
  if (!loopbackName(name)) return false;
  if (!hasPort) return port == 80;
  if (portText.empty()) return false;
  if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoul(std::string(portText)) == port;
}

}  // namespace

bool hostAllowed(std::string_view host, std::uint16_t port) { return authorityAllowed(host, port); }

bool originAllowed(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !equalsIgnoreCase(origin.substr(0, scheme.size()), scheme)) return false;
  return authorityAllowed(origin.substr(scheme.size()), port);
}

std::string refusalReason(const HttpRequest& req, std::uint16_t port) {
  if (req.host && !hostAllowed(*req.host, port)) return "host not allowed";
  if (req.fetchSite && (equalsIgnoreCase(*req.fetchSite, "cross-site") || equalsIgnoreCase(*req.fetchSite, "same-site")))
    return "cross-site request";
  if (req.origin && !originAllowed(*req.origin, port)) return "origin not allowed";
  return "";
}

}  // namespace veltrane::web
