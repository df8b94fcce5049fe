#include "controller/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace veltrane::controller {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// An address of either family as bytes; empty when text is not an IP address.
std::vector<unsigned char> parseIp(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return {buf, buf + 16};
  return {};
}

bool isLoopback(const std::string& host) {
  if (lower(host) == "localhost") return true;
  auto ip = parseIp(host);
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) return std::all_of(ip.begin(), ip.end() - 1, [](unsigned char b) { return b == 0; }) && ip[15] == 1;
  return false;
}

bool inNetwork(const std::vector<unsigned char>& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (net.empty() || net.size() != ip.size()) return false;
  const int bits = std::atoi(cidr.c_str() + slash + 1);
  if (bits < 0 || bits > static_cast<int>(8 * ip.size())) return false;
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((ip[i / 8] & mask) != (net[i / 8] & mask)) return false;
  }
  return true;
}

// True when one NO_PROXY entry covers host:port.
bool excluded(const std::string& entryIn, const std::string& host, std::uint16_t port) {
  std::string entry = lower(trim(entryIn));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) {
    auto ip = parseIp(host);
    return !ip.empty() && inNetwork(ip, entry);
  }
  // An optional ":port" after a name or an IPv4 address ("[v6]:port" for IPv6).
  std::string name = entry;
  const auto colon = entry.rfind(':');
  if (colon != std::string::npos && entry.find(':') == colon) {
    if (std::atoi(entry.c_str() + colon + 1) != port) return false;
    name = entry.substr(0, colon);
  }
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return false;  // ":8080" names no host: it covers nothing
  const std::string h = lower(host);
  if (!parseIp(name).empty()) return parseIp(name) == parseIp(h);
  if (name.front() == '.') name.erase(0, 1);
  if (name.empty()) return false;
  return h == name || (h.size() > name.size() && h.ends_with("." + name));
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

const char* firstSet(const char* (*get)(const char*), const char* a, const char* b) {
  const char* v = get(a);
  if (v && *v) return v;
  v = get(b);
  return v && *v ? v : nullptr;
}

const char* systemGetenv(const char* name) { return std::getenv(name); }

}  // namespace

std::optional<ProxyTarget> ProxyForTarget(const std::string& host, std::uint16_t port,
                                          const char* (*get)(const char*)) {
  if (!get) get = systemGetenv;
  const char* proxy = firstSet(get, "HTTP_PROXY", "http_proxy");
  if (!proxy || isLoopback(host)) return std::nullopt;
  if (const char* noProxy = firstSet(get, "NO_PROXY", "no_proxy")) {
    std::string_view list(noProxy);
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (excluded(std::string(list.substr(0, comma)), host, port)) return std::nullopt;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  std::string url = proxy;
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    if (lower(url.substr(0, scheme)) != "http") return std::nullopt;  // only plain HTTP proxies
    url.erase(0, scheme + 3);
  }
  if (const auto slash = url.find('/'); slash != std::string::npos) url.resize(slash);
  ProxyTarget t;
  if (const auto at = url.rfind('@'); at != std::string::npos) {
    t.authorization = "Basic " + base64(url.substr(0, at));
    url.erase(0, at + 1);
  }
  const auto colon = url.rfind(':');
  if (colon != std::string::npos && url.find(']', colon) == std::string::npos) {
    t.port = static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
    url.resize(colon);
  }
  if (url.size() > 2 && url.front() == '[' && url.back() == ']') url = url.substr(1, url.size() - 2);
  t.host = url;
  if (t.host.empty()) return std::nullopt;
  return t;
}

}  // namespace veltrane::controller
