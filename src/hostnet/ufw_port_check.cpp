/*
 * Judges from the text of "ufw status verbose" whether incoming UDP traffic to a port is let in,
 * and logs a notice when it is not. Each rule line is split into words and cut at its action, and
 * the part before the action is matched against the port. One allowing line settles the answer;
 * nothing is kept between calls.
 */
#include "hostnet/ufw_port_check.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "hostnet/process.h"
#include "logging/logger.h"

namespace veltrane::hostnet {

namespace {

bool IsAction(const std::string& t) { return t == "ALLOW" || t == "DENY" || t == "REJECT" || t == "LIMIT"; }

// The whole text must be a number that fits an int: "", "80x" and "99999999999" give nullopt.
std::optional<int> Number(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "51820", "60000:61000", "80,443" (optionally with "/udp" or "/tcp") covering the port on
// UDP; nullopt when the token is no port field at all.
std::optional<bool> PortFieldCovers(const std::string& token, int port) {
  std::string ports = token, proto;
  if (const auto slash = token.find('/'); slash != std::string::npos) {
    ports = token.substr(0, slash);
    proto = token.substr(slash + 1);
  }
  if (ports.empty() || ports.find_first_not_of("0123456789:,") != std::string::npos) return std::nullopt;
  if (!proto.empty() && proto != "udp" && proto != "tcp") return std::nullopt;
  bool covers = false;
  std::istringstream items(ports);
  for (std::string item; std::getline(items, item, ',');) {
    const auto colon = item.find(':');
    const auto lo = Number(item.substr(0, colon));
    const auto hi = colon == std::string::npos ? lo : Number(item.substr(colon + 1));
    if (lo && hi && *lo <= port && port <= *hi) covers = true;
  }
  // For port 60500, "60000:61000/udp" gives true and "60000:61000/tcp" false; without a protocol
  // the field holds for UDP as well.
  return covers && proto != "tcp";
}

bool LooksLikeAddress(const std::string& t) {
  return t.find_first_of("0123456789") != std::string::npos &&
         t.find_first_not_of("0123456789abcdefABCDEF.:/") == std::string::npos;
}

// One rule line: the "To" fields, the action and its direction (IN when not shown).
bool RuleAllows(const std::vector<std::string>& fields, int port) {
  std::size_t action = 0;
  while (action < fields.size() && !IsAction(fields[action])) ++action;
  if (action == 0 || action == fields.size()) return false;
  const std::string direction = action + 1 < fields.size() ? fields[action + 1] : "IN";
  // In "51820/udp ALLOW Anywhere" no direction is shown, so the word after the action is
  // "Anywhere" and the rule counts as incoming. LIMIT admits traffic up to a rate, so it passes
  // below like ALLOW.
  const bool incoming = direction == "IN" || (direction != "OUT" && direction != "FWD");
  if (!incoming || (fields[action] != "ALLOW" && fields[action] != "LIMIT")) return false;

  std::vector<std::string> to;
  // "51820/udp on eth0 (v6)" is reduced to "51820/udp".
  for (std::size_t i = 0; i < action; ++i) {
    if (fields[i] == "(v6)") continue;
    if (fields[i] == "on") {
      ++i;  // the interface name
      continue;
    }
    to.push_back(fields[i]);
  }
  for (const std::string& t : to) {
    if (auto covers = PortFieldCovers(t, port)) return *covers;
  }
  // No port field: every port of the destination ("Anywhere" or an address, perhaps of one
  // protocol), for the sources the rule names. An application profile names its own ports,
  // which we do not look up.
  if (to.size() != 1) return false;
  std::string dest = to[0];
  if (const auto slash = dest.rfind('/'); slash != std::string::npos && !std::isdigit(static_cast<unsigned char>(dest[slash + 1]))) {
    if (dest.substr(slash + 1) != "udp") return false;
    dest.resize(slash);
  }
  return dest == "Anywhere" || LooksLikeAddress(dest);
}

}  // namespace

bool UfwAllowsUdpPort(const std::string& verboseStatus, int port) {
  std::istringstream in(verboseStatus);
  bool in_rules = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Default:", 0) == 0 && line.find("allow (incoming)") != std::string::npos) return true;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // Lines up to and including the "--" rule under the column titles are no rules; the default
    // policy stands among them and is tested above.
    if (!in_rules) {
      in_rules = !fields.empty() && fields[0] == "--";
      continue;
    }
    if (RuleAllows(fields, port)) return true;
  }
  return false;
}

UfwPortState UfwPortStateNow(int port) { return UfwPortStateOf(RunCommand(Command{"ufw", {"status", "verbose"}}), port); }

UfwPortState UfwPortStateOf(const RunResult& r, int port) {
  if (r.err) {
    logging::Debugf("ufw status verbose: %s", r.err.text());
    return UfwPortState::kUnknown;
  }
  // "Status: inactive" does not contain this text, and an inactive ufw blocks nothing.
  if (r.output.find("Status: active") == std::string::npos) return UfwPortState::kAllowed;
  return UfwAllowsUdpPort(r.output, port) ? UfwPortState::kAllowed : UfwPortState::kBlocked;
}

void WarnWhenUfwBlocksPort(int port) {
  // A failed status command gives kUnknown and no notice, as it tells nothing about the port.
  if (UfwPortStateNow(port) == UfwPortState::kBlocked) {
    logging::Notifyf("ufw is active and does not allow udp port %d: peers cannot reach this gateway", port);
  }
}

}  // namespace veltrane::hostnet
