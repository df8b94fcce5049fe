#include "daemon/explain_policy.h"

#include <algorithm>
#include <charconv>

#include "util/format.h"

namespace veltrane::daemon {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::optional<std::uint16_t> ReadPort(std::string_view s) {
  s = Trim(s);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool LooksLikePortValue(std::string_view s) {
  s = Trim(s);
  return !s.empty() && s.find_first_not_of("0123456789-") == std::string_view::npos;
}

}  // namespace

std::optional<PortRange> ReadPortRange(std::string_view s) {
  std::vector<std::string_view> parts = Split(s, '-');
  if (parts.size() == 1) {
    if (auto p = ReadPort(parts[0])) return PortRange{*p, *p};
  } else if (parts.size() == 2) {
    auto a = ReadPort(parts[0]), b = ReadPort(parts[1]);
    // As the gateway's rules take a range: the first port below the last.
    if (a && b && *a < *b) return PortRange{*a, *b};
  }
  return std::nullopt;
}

std::optional<IpPrefix> ReadNetwork(std::string_view s) {
  s = Trim(s);
  if (s.find('/') != std::string_view::npos) {
    auto [p, err] = ParseIpPrefix(s);
    if (err) return std::nullopt;
    return p.Masked();
  }
  auto [a, err] = ParseIpAddr(s);
  if (err) return std::nullopt;
  return IpPrefix{a, a.max_bits()};
}

namespace {

PolicyEntry ReadEntry(std::string_view text) {
  PolicyEntry e;
  e.text = std::string(Trim(text));
  std::string_view rest = Trim(text);
  // A protocol is the letters before the first "-" ("tcp-...").
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos && dash > 0 &&
                                         rest.substr(0, dash).find_first_not_of("abcdefghijklmnopqrstuvwxyz") ==
                                             std::string_view::npos) {
    e.protocol = std::string(rest.substr(0, dash));
    rest.remove_prefix(dash + 1);
  }
  std::string_view network = rest, ports;
  if (std::count(rest.begin(), rest.end(), ':') >= 2) {
    // IPv6: the port, when there is one, follows the last ".".
    if (!ReadNetwork(rest)) {
      if (std::size_t dot = rest.rfind('.'); dot != std::string_view::npos) {
        network = rest.substr(0, dot);
        ports = rest.substr(dot + 1);
      }
    }
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    network = rest.substr(0, colon);
    ports = rest.substr(colon + 1);
  }
  e.network = ReadNetwork(network);
  for (std::string_view v : Split(ports, ',')) {
    if (Trim(v).empty()) continue;
    if (auto r = ReadPortRange(v)) e.ports.push_back(*r);
  }
  e.noPortReads = !Trim(ports).empty() && e.ports.empty();
  return e;
}

}  // namespace

bool PrefixHolds(const IpPrefix& prefix, const IpAddr& addr) {
  if (prefix.addr.family != addr.family) return false;
  int bits = prefix.bits;
  for (std::size_t i = 0; bits > 0 && i < addr.size(); ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((prefix.addr.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

bool PolicyEntry::Covers(const IpAddr& dest) const { return network && PrefixHolds(*network, dest); }

bool PolicyEntry::Admits(std::uint16_t port, std::string_view proto) const {
  if (port == 0) return true;
  if (!protocol.empty() && protocol != proto) return false;
  if (noPortReads) return false;
  if (ports.empty()) return true;
  for (const PortRange& r : ports)
    if (port >= r.first && port <= r.last) return true;
  return false;
}

std::string PolicyEntry::PortsText() const {
  if (noPortReads) return "no port that reads";
  if (ports.empty()) return protocol.empty() ? "every port" : "every " + protocol + " port";
  std::string s;
  for (const PortRange& r : ports) {
    if (!s.empty()) s += ",";
    s += r.first == r.last ? std::to_string(r.first) : Format("%d-%d", r.first, r.last);
  }
  return protocol.empty() ? s : s + "/" + protocol;
}

std::vector<PolicyEntry> ReadPolicyEntries(std::string_view text) {
  std::vector<PolicyEntry> out;
  std::vector<std::string_view> pieces = Split(text, ';');
  if (pieces.size() == 1 && text.find(',') != std::string_view::npos) {
    // Without ";" a "," separates entries, unless a port value follows it: then it continues
    // the port list of the entry before ("tcp-10.1.2.0/24:80,443").
    std::vector<std::string> joined;
    for (std::string_view p : Split(text, ',')) {
      if (!joined.empty() && LooksLikePortValue(p) && joined.back().find(':') != std::string::npos) {
        joined.back() += "," + std::string(p);
      } else {
        joined.emplace_back(p);
      }
    }
    for (const std::string& j : joined)
      if (!Trim(j).empty()) out.push_back(ReadEntry(j));
    return out;
  }
  for (std::string_view p : pieces)
    if (!Trim(p).empty()) out.push_back(ReadEntry(p));
  return out;
}

}  // namespace veltrane::daemon
