#include "hostnet/host_state.h"

#include <algorithm>

#include "util/format.h"

namespace veltrane::hostnet {
namespace {

// A peer's virtual IP as the record keys it: without a prefix length.
std::string PeerKey(const std::string& virtualIP) { return virtualIP.substr(0, virtualIP.find('/')); }

}  // namespace

// The keeper counts removals under this text, so routes that differ in destination, next hop,
// device or table must read differently.
std::string RouteItem::text() const {
  std::string t = "route " + destination.text();
  if (gateway) t += " via " + gateway->text();
  t += " dev " + device;
  if (table != kMainRouteTable) t += Format(" table %d", table);
  return t;
}

void HostState::SetInterface(const Interface& i) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  interface_ = i;
}

void HostState::AddRoute(const RouteItem& route) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  RouteItem r = route;
  r.owner = PeerKey(r.owner);
  // Recording an owned route also admits its peer, without a separate AdmitPeer call.
  if (!r.owner.empty()) peers_.insert(r.owner);
  for (const RouteItem& have : routes_) {
    if (have == r) return;
  }
  routes_.push_back(r);
}

void HostState::AdmitPeer(const std::string& virtualIP) {
  std::lock_guard lk(mu_);
  if (!closed_ && !PeerKey(virtualIP).empty()) peers_.insert(PeerKey(virtualIP));
}

void HostState::ForgetPeer(const std::string& virtualIP) {
  std::lock_guard lk(mu_);
  const std::string key = PeerKey(virtualIP);
  // Routes and peer go under one lock, so no snapshot shows one without the other.
  std::erase_if(routes_, [&](const RouteItem& r) { return r.owner == key; });
  peers_.erase(key);
}

void HostState::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  interface_.reset();
  routes_.clear();
  peers_.clear();
}

HostState::View HostState::Read() const {
  std::lock_guard lk(mu_);
  return View{interface_, routes_, peers_, closed_};
}

bool HostState::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::string HostState::RuleSource(const Command& rule) {
  const auto from = std::find(rule.args.begin(), rule.args.end(), "from");
  // A "from" that is the last argument has no value and yields "".
  return from != rule.args.end() && from + 1 != rule.args.end() ? PeerKey(*(from + 1)) : std::string();
}

bool HostState::RuleFrom(const Command& rule, const std::set<std::string>& sources) {
  const auto from = std::find(rule.args.begin(), rule.args.end(), "from");
  return from != rule.args.end() && from + 1 != rule.args.end() && sources.count(PeerKey(*(from + 1))) > 0;
}

}  // namespace veltrane::hostnet
