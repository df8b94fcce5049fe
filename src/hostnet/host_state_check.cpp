/*
 * Turns the wanted state into a list of items, each with a presence flag and a closure that puts
 * it back; nothing is restored until a caller runs that closure. CompareLinkState builds the items
 * for the link, its address and the routes from rtnetlink listings. CompareUfwRules builds them
 * for journalled rules, matched against the listing that ReadUfwListing fetches and
 * ParseAddedRules normalises. Both sides of a rule comparison pass through ListedForm, so plain
 * string equality decides.
 */
#include "hostnet/host_state_check.h"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "hostnet/netlink.h"

namespace veltrane::hostnet {
namespace {

// The next hop is part of the match, so a route to the same destination through another gateway
// does not count as present.
bool SameRoute(const netlink::RouteEntry& have, const RouteItem& want, int linkIndex) {
  return have.table == want.table && have.linkIndex == linkIndex && have.destination == want.destination &&
         have.gateway == want.gateway;
}

HostItem RouteItemFor(const RouteItem& want, int linkIndex, const std::vector<netlink::RouteEntry>& have) {
  HostItem item;
  item.name = want.text();
  item.owner = want.owner;
  item.present = false;
  for (const netlink::RouteEntry& r : have) item.present = item.present || SameRoute(r, want, linkIndex);
  // want is captured by value because the closure can outlive the view it came from. The link is
  // looked up by name again at restore time, since a device that was re-created has a new index.
  item.restore = [want] {
    const netlink::LinkResult link = netlink::LinkByName(want.device);
    if (link.err) return link.err;
    netlink::Route r;
    r.linkIndex = link.link.index;
    r.destination = want.destination;
    // The pointer leads into the closure's own copy of want, which lives through the AddRoute
    // call.
    r.gateway = want.gateway ? &*want.gateway : nullptr;
    return netlink::AddRoute(r);
  };
  return item;
}

}  // namespace

LinkComparison CompareLinkState(const HostState::View& want) {
  LinkComparison out;
  // With nothing wanted the kernel is not asked at all, and deviceFound stays false with no error.
  if (!want.interface && want.routes.empty()) return out;
  const std::string device = want.interface ? want.interface->device : want.routes.front().device;
  const netlink::LinkResult link = netlink::LinkByName(device);
  if (link.err) {
    // A missing device is a result, not a failure: deviceFound stays false and err stays empty.
    // Other lookup errors are passed on.
    if (link.err.text() != "Link not found") out.err = link.err;
    return out;
  }
  out.deviceFound = true;
  out.linkIndex = link.link.index;

  const netlink::LinkUpResult up = netlink::LinkIsUp(device);
  if (up.err) {
    out.err = up.err;
    return out;
  }
  // The link comes first because the kernel refuses routes over a link that is down.
  out.items.push_back(HostItem{"link " + device + " up", up.up, [device] { return netlink::SetLinkUp(device); }});

  if (want.interface) {
    const IpPrefix address = want.interface->address;
    const netlink::PrefixesResult have = netlink::ListAddresses(link.link.index, address.addr.address_family());
    if (have.err) {
      // Items gathered so far stay in out, so callers must look at err before they use the list.
      out.err = have.err;
      return out;
    }
    bool present = false;
    for (const IpPrefix& p : have.prefixes) present = present || p == address;
    const int index = link.link.index;
    out.items.push_back(HostItem{"address " + address.text() + " on " + device, present,
                                 [index, address] { return netlink::AddAddress(index, address); }});
  }

  std::vector<netlink::RouteEntry> v4, v6;
  // The address's own network comes with the address, but "ip route flush dev" takes it alone,
  // and without it no next hop on the link can be reached.
  const bool want_network = want.interface && want.interface->address.bits < want.interface->address.addr.max_bits();
  bool want_v4 = want_network && want.interface->address.addr.is_v4();
  bool want_v6 = want_network && !want.interface->address.addr.is_v4();
  // The family follows the destination, not the next hop, and only families that are needed get
  // listed.
  for (const RouteItem& r : want.routes) (r.destination.addr.is_v4() ? want_v4 : want_v6) = true;
  for (auto [wanted, family, list] : {std::tuple{want_v4, AF_INET, &v4}, std::tuple{want_v6, AF_INET6, &v6}}) {
    if (!wanted) continue;
    netlink::RoutesResult got = netlink::ListRoutes(family);
    if (got.err) {
      out.err = got.err;
      return out;
    }
    *list = std::move(got.routes);
  }
  if (want_network) {
    const IpPrefix network = want.interface->address.Masked();
    const std::vector<netlink::RouteEntry>& have = network.addr.is_v4() ? v4 : v6;
    HostItem item;
    item.name = "route " + network.text() + " dev " + device + " (the address's network)";
    item.present = false;
    for (const netlink::RouteEntry& r : have) {
      item.present = item.present || (r.table == kMainRouteTable && r.linkIndex == link.link.index &&
                                      r.destination == network && !r.gateway);
    }
    const int index = link.link.index;
    item.restore = [index, network] {
      netlink::Route r;
      r.linkIndex = index;
      r.destination = network;
      r.linkScope = true;
      return netlink::AddRoute(r);
    };
    out.items.push_back(std::move(item));
  }
  for (const RouteItem& r : want.routes) {
    if (r.device != device) continue;  // one device per node
    out.items.push_back(RouteItemFor(r, link.link.index, r.destination.addr.is_v4() ? v4 : v6));
  }
  return out;
}

std::string ListedForm(const Command& add) {
  std::string text = "ufw";
  for (const std::string& a : add.args) {
    std::string v = a;
    for (const std::string_view host : {"/32", "/128"}) {
      if (v.size() > host.size() && v.ends_with(host)) v.resize(v.size() - host.size());
    }
    text += " " + v;
  }
  return text;
}

std::set<std::string> ParseAddedRules(const std::string& output) {
  std::set<std::string> rules;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // Headings and blank lines do not start with "ufw " and are dropped here.
    if (!line.starts_with("ufw ")) continue;
    // Blank runs become one blank, so that the line compares with ListedForm's.
    std::istringstream words(line);
    std::vector<std::string> args;
    std::string w;
    words >> w;  // "ufw"
    while (words >> w) args.push_back(w);
    rules.insert(ListedForm(Command{"ufw", args}));
  }
  return rules;
}

UfwListing ReadUfwListing() {
  UfwListing out;
  const RunResult status = RunCommand(Command{"ufw", {"status"}});
  if (status.err) {
    out.err = status.err;
    return out;
  }
  out.active = status.output.find("Status: active") != std::string::npos;
  // An inactive ufw gives empty rules and no error, so callers must test active first; otherwise
  // every rule would look removed.
  if (!out.active) return out;
  const RunResult added = RunCommand(Command{"ufw", {"show", "added"}});
  if (added.err) {
    out.err = added.err;
    return out;
  }
  out.rules = ParseAddedRules(added.output);
  return out;
}

std::vector<HostItem> CompareUfwRules(const std::vector<Command>& journalled, const std::set<std::string>& peers,
                                      const UfwListing& listing) {
  std::vector<HostItem> items;
  for (const Command& rule : journalled) {
    // A journalled rule whose source is not an admitted peer yields no item, so it is neither
    // counted nor restored.
    if (!HostState::RuleFrom(rule, peers)) continue;
    HostItem item;
    item.name = "ufw rule \"" + ListedForm(rule) + "\"";
    item.present = listing.rules.count(ListedForm(rule)) > 0;
    item.owner = HostState::RuleSource(rule);
    // The journalled command itself is run again, not its listed form, which serves only for the
    // name and the comparison.
    item.restore = [rule] {
      const RunResult r = RunCommand(rule);
      return r.err;
    };
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<bool> Ipv4ForwardingOn() {
  std::ifstream in("/proc/sys/net/ipv4/ip_forward");
  // The whole number is read, so any value but 0 counts as on.
  int v = -1;
  if (!(in >> v)) return std::nullopt;
  return v != 0;
}

}  // namespace veltrane::hostnet
