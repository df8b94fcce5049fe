#include "daemon/explain.h"

#include <ctime>

#include "core/api_records.h"
#include "daemon/explain_policy.h"
#include "tunnels/peer.h"
#include "util/format.h"

namespace veltrane::daemon {
namespace {

using web::ExplainQuery;
using web::ExplainRecord;

// A forwarding rule of the journal: "ufw route allow [in on DEV] from X to Y port P proto Q".
struct ForwardRule {
  std::string text;  // the command's arguments, as ufw was given them
  std::string from;
  std::optional<IpPrefix> to;  // none: "any"
  bool toAny = false;
  std::optional<PortRange> port;  // none: every port
  std::string proto;              // "" for every protocol
};

std::optional<ForwardRule> ReadRule(const hostnet::Command& c) {
  ForwardRule r;
  std::optional<std::string> to, port;
  for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
    const std::string& word = c.args[i];
    const std::string& value = c.args[i + 1];
    if (word == "from") r.from = value;
    else if (word == "to") to = value;
    else if (word == "port") port = value;
    else if (word == "proto") r.proto = value;
  }
  if (r.from.empty() || !to) return std::nullopt;
  for (const std::string& a : c.args) r.text += (r.text.empty() ? "" : " ") + a;
  if (*to == "any") {
    r.toAny = true;
  } else if (!(r.to = ReadNetwork(*to))) {
    return std::nullopt;
  }
  if (port) {
    // ufw writes a range "8000:8080".
    std::string p = *port;
    if (std::size_t colon = p.find(':'); colon != std::string::npos) p[colon] = '-';
    if (!(r.port = ReadPortRange(p))) return std::nullopt;
  }
  return r;
}

bool RuleCovers(const ForwardRule& r, const IpAddr& dest) { return r.toAny || (r.to && PrefixHolds(*r.to, dest)); }

bool RuleAdmits(const ForwardRule& r, const ExplainQuery& q) {
  if (!q.hasPort()) return true;
  if (!r.proto.empty() && r.proto != q.proto) return false;
  return !r.port || (q.port >= r.port->first && q.port <= r.port->last);
}

std::string PeerKind(const ExplainPeer& p) { return p.role == "S" ? "gateway" : "client"; }

bool Usable(const ExplainPeer& p) { return p.status == tunnels::kPeerConnected || p.status == tunnels::kPeerReady; }

// "Peer Disconnected" -> "disconnected"; words in capitals ("LB") stay as they are.
std::string StatusWord(std::string status) {
  if (status.rfind("Peer ", 0) == 0) status.erase(0, 5);
  if (status.empty()) return "without status";
  for (std::size_t i = 0; i < status.size(); ++i) {
    const bool wordStart = i == 0 || status[i - 1] == ' ';
    const bool nextLower = i + 1 < status.size() && status[i + 1] >= 'a' && status[i + 1] <= 'z';
    if (wordStart && status[i] >= 'A' && status[i] <= 'Z' && (nextLower || i + 1 == status.size() || status[i + 1] == ' '))
      status[i] = static_cast<char>(status[i] - 'A' + 'a');
  }
  return status;
}

std::string Blocked(const ExplainPeer& p, core::TimePoint now) {
  std::string s = "blocked: peer " + p.name + " " + StatusWord(p.status);
  if (p.statusSince != core::TimePoint{}) s += " since " + ClockText(p.statusSince, now);
  return s;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string s;
  for (const std::string& i : items) s += (s.empty() ? "" : std::string(sep)) + i;
  return s;
}

// The peer WireGuard would hand the packet to: the longest allowed IP that holds dest.
const ExplainPeer* WireGuardPeer(const std::vector<ExplainPeer>& peers, const IpAddr& dest, IpPrefix* matched) {
  const ExplainPeer* best = nullptr;
  for (const ExplainPeer& p : peers) {
    if (!p.inWireGuard) continue;
    for (const IpPrefix& a : p.wireguardAllowed) {
      if (PrefixHolds(a, dest) && (!best || a.bits > matched->bits)) {
        best = &p;
        *matched = a;
      }
    }
  }
  return best;
}

const ExplainPeer* PeerNamed(const std::vector<ExplainPeer>& peers, const std::string& name) {
  for (const ExplainPeer& p : peers)
    if (p.name == name) return &p;
  return nullptr;
}

const ExplainPeer* PeerWithVirtualIP(const std::vector<ExplainPeer>& peers, const std::string& ip) {
  for (const ExplainPeer& p : peers)
    if (!p.virtualIP.empty() && p.virtualIP == ip) return &p;
  return nullptr;
}

struct PolicyMatch {
  const core::PolicyInfo* policy;
  PolicyEntry entry;
  bool admits;
};

std::string Application(const core::PolicyInfo& p) { return p.Name.empty() ? p.Service : p.Name; }

std::vector<PolicyMatch> MatchPolicies(const std::vector<std::shared_ptr<const core::PolicyInfo>>& policies,
                                       const ExplainQuery& q) {
  std::vector<PolicyMatch> out;
  for (const auto& p : policies) {
    if (!p) continue;
    for (PolicyEntry& e : ReadPolicyEntries(p->AllowedIPs))
      if (e.Covers(q.dest)) out.push_back({p.get(), e, e.Admits(q.port, q.proto)});
  }
  return out;
}

std::string PolicyStepText(const std::vector<PolicyMatch>& matches, const ExplainQuery& q) {
  if (matches.empty()) return "no policy of this node covers it";
  std::vector<std::string> parts;
  for (const PolicyMatch& m : matches) {
    std::string s = Format("%s (service %s) covers it with %s, for %s", Application(*m.policy), m.policy->Service,
                           m.entry.text, m.entry.PortsText());
    if (q.hasPort()) s += Format(m.admits ? ": %s in it" : ": %s not in it", q.portText());
    parts.push_back(s);
  }
  return Join(parts, "; ");
}

void PeerSteps(ExplainRecord& r, const ExplainPeer& p, core::TimePoint now) {
  std::string status = p.status;
  if (p.statusSince != core::TimePoint{}) status += " since " + ClockText(p.statusSince, now);
  if (!p.inWireGuard) {
    status += "; not configured in WireGuard";
  } else if (p.lastHandshake == core::TimePoint{}) {
    status += "; no handshake yet";
  } else {
    status += "; last handshake " + core::timeSince(p.lastHandshake, now) + " ago";
  }
  r.Steps.push_back({"status", status});
  std::string probes = p.pingSuccess + p.pingFailed == 0
                           ? std::string("none yet")
                           : Format("%d answered, %d failed", p.pingSuccess, p.pingFailed);
  if (p.pingSuccess > 0) probes += Format(", average RTT %d ms", p.totalRTT / p.pingSuccess);
  r.Steps.push_back({"probes", probes});
  r.Steps.push_back({"path-mtu", p.pathMtu ? Format("%d bytes", *p.pathMtu) : std::string("not learnt")});
}

}  // namespace

std::string ClockText(core::TimePoint t, core::TimePoint now) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  const std::time_t nt = std::chrono::system_clock::to_time_t(now);
  std::tm a{}, b{};
  localtime_r(&tt, &a);
  localtime_r(&nt, &b);
  char buf[32];
  const bool sameDay = a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
  std::strftime(buf, sizeof buf, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &a);
  return buf;
}

ExplainRecord Explain(const ExplainQuery& q, const ExplainInputs& in) {
  ExplainRecord r;
  r.Destination = q.dest.text();
  r.Port = q.portText();
  const std::string& dest = r.Destination;
  const std::string portText = q.hasPort() ? q.portText() + " " : std::string();
  auto step = [&r](std::string name, std::string text) { r.Steps.push_back({std::move(name), std::move(text)}); };
  auto verdict = [&r](std::string outcome, std::string text) {
    r.Outcome = std::move(outcome);
    r.Verdict = std::move(text);
    return r;
  };

  // The kernel's route and whether it leads into the tunnel.
  const hostnet::KernelRoute* route = in.route.route ? &*in.route.route : nullptr;
  step("route", route ? route->text() : "none: " + in.route.err.text());
  const bool local = route && route->type == "local";
  const bool intoTunnel = route && !local && !in.device.empty() && route->device == in.device;
  if (local) step("tunnel", "not entered: the address is this node's own");
  else if (intoTunnel) step("tunnel", "enters the tunnel device " + in.device);
  else if (route) step("tunnel", Format("not entered: the route leaves by %s, not %s", route->device, in.device));
  else step("tunnel", "not entered: no route");

  // The WireGuard peer whose allowed IPs take it.
  IpPrefix matched;
  const ExplainPeer* wgPeer = WireGuardPeer(in.peers, q.dest, &matched);
  if (wgPeer) {
    step("peer", Format("%s %s (virtual IP %s) takes it: WireGuard allows it %s", PeerKind(*wgPeer), wgPeer->name,
                        wgPeer->virtualIP.empty() ? "none" : wgPeer->virtualIP, matched.text()));
  } else {
    step("peer", "no WireGuard peer's allowed IPs cover it");
  }

  // The controller's policies of this node.
  const std::vector<PolicyMatch> policies = MatchPolicies(in.policies, q);
  step("policy", PolicyStepText(policies, q));
  const PolicyMatch* admitting = nullptr;
  for (const PolicyMatch& m : policies)
    if (m.admits && !admitting) admitting = &m;

  // A gateway forwards what its rules open to its peers.
  std::vector<ForwardRule> covering;
  const ForwardRule* forwarding = nullptr;
  if (in.role == "S") {
    for (const hostnet::Command& c : in.ufwRules)
      if (auto rule = ReadRule(c); rule && RuleCovers(*rule, q.dest)) covering.push_back(*rule);
    for (const ForwardRule& rule : covering)
      if (RuleAdmits(rule, q) && !forwarding) forwarding = &rule;
    if (forwarding) {
      step("ufw", "forwarded by the rule: ufw " + forwarding->text);
    } else if (!covering.empty()) {
      step("ufw", Format("the rules for it do not open %s: ufw %s", q.portText(), covering.front().text));
    } else {
      step("ufw", "no forwarding rule of this gateway covers it");
    }
  }

  // The peer the packet depends on: WireGuard's, else the one the policy or rule names.
  const ExplainPeer* peer = wgPeer;
  if (!peer && admitting) peer = PeerNamed(in.peers, admitting->policy->Service);
  if (!peer && !admitting && !policies.empty()) peer = PeerNamed(in.peers, policies.front().policy->Service);
  if (!peer && forwarding && !intoTunnel) peer = PeerWithVirtualIP(in.peers, forwarding->from);
  if (peer) PeerSteps(r, *peer, in.now);

  if (local) return verdict("local", Format("local: %s is an address of this node", dest));

  if (in.role == "S" && !intoTunnel && !covering.empty()) {
    if (!forwarding) return verdict("port-not-allowed", Format("port %s not in the policy for %s", q.portText(), dest));
    const ExplainPeer* from = PeerWithVirtualIP(in.peers, forwarding->from);
    if (from && !Usable(*from)) return verdict("blocked", Blocked(*from, in.now));
    std::string who = from ? Format("%s %s (%s)", PeerKind(*from), from->name, forwarding->from) : forwarding->from;
    return verdict("forwarded", Format("forwarded %sfrom %s by the rule ufw %s", portText, who, forwarding->text));
  }

  if (policies.empty()) {
    if (wgPeer && intoTunnel) {
      if (!Usable(*wgPeer)) return verdict("blocked", Blocked(*wgPeer, in.now));
      if (wgPeer->virtualIP == dest)
        return verdict("tunnelled", Format("tunnelled to %s %s: its virtual IP", PeerKind(*wgPeer), wgPeer->name));
      return verdict("tunnelled",
                     Format("tunnelled to %s %s, but no policy covers %s", PeerKind(*wgPeer), wgPeer->name, dest));
    }
    return verdict("not-tunnelled", Format("not tunnelled: no policy covers %s", dest));
  }
  if (!admitting) return verdict("port-not-allowed", Format("port %s not in the policy for %s", q.portText(), dest));

  const core::PolicyInfo& policy = *admitting->policy;
  if (!peer) {
    return verdict("blocked", Format("blocked: no peer for service %s yet (application %s)", policy.Service,
                                     Application(policy)));
  }
  if (!Usable(*peer)) return verdict("blocked", Blocked(*peer, in.now));
  if (!route) return verdict("not-tunnelled", Format("not tunnelled: no route to %s", dest));
  if (!intoTunnel) {
    return verdict("not-tunnelled",
                   Format("not tunnelled: the route to %s leaves by %s, not %s", dest, route->device, in.device));
  }
  if (!wgPeer) return verdict("blocked", Format("blocked: no WireGuard peer's allowed IPs cover %s", dest));
  return verdict("tunnelled",
                 Format("tunnelled to %s %s for application %s", PeerKind(*wgPeer), wgPeer->name, Application(policy)));
}

}  // namespace veltrane::daemon
