#pragma once
// The rtnetlink requests the daemon makes, through libnl-route-3. Each call opens its own
// socket in the calling thread's network namespace and waits for the kernel's answer.
#include <optional>
#include <string>
#include <vector>

#include "util/ip_address.h"
#include "util/error.h"

namespace veltrane::hostnet::netlink {

struct Link {
  std::string name;
  int index = 0;
  unsigned mtu = 0;
  std::string operState;  // "unknown", "not-present", "down", "lower-layer-down", ...
  unsigned deviceType = 0;  // ARPHRD_*: 1 is Ethernet
};

struct LinkResult {
  Link link;
  Error err;
};
struct LinksResult {
  std::vector<Link> links;
  Error err;
};
struct PrefixesResult {
  std::vector<IpPrefix> prefixes;
  Error err;
};

// Every link, in the kernel's order.
LinksResult ListLinks();
// The link of that name; "Link not found" when there is none.
LinkResult LinkByName(const std::string& name);
// The addresses of one link for one family (AF_INET or AF_INET6), in the kernel's order.
PrefixesResult ListAddresses(int linkIndex, int family);
// Adds an address, create-exclusive; the same address with the same prefix length already on
// the link is success (logged at debug level).
Error AddAddress(int linkIndex, const IpPrefix& address);
// Sets the link's administrative up flag.
Error SetLinkUp(const std::string& name);

struct Route {
  int linkIndex = 0;
  IpPrefix destination;    // host bits cleared by the caller
  const IpAddr* gateway = nullptr;  // none: the route leads straight onto the link
  bool linkScope = false;  // scope link (a network on the link itself) instead of universe
};
// Adds a unicast route to the main table, protocol boot, scope universe, create-exclusive; the
// same route (destination, link, gateway) already in the main table is success (debug level),
// another route to that destination fails with "Object exists".
Error AddRoute(const Route& route);

// A route as the kernel lists it: unicast routes with one next hop.
struct RouteEntry {
  unsigned table = 0;
  int linkIndex = 0;
  IpPrefix destination;
  std::optional<IpAddr> gateway;
};
struct RoutesResult {
  std::vector<RouteEntry> routes;
  Error err;
};
// The unicast single-next-hop routes of one family (AF_INET or AF_INET6), every table.
RoutesResult ListRoutes(int family);
// The link's administrative up flag; "Link not found" when there is none.
struct LinkUpResult {
  bool up = false;
  Error err;
};
LinkUpResult LinkIsUp(const std::string& name);

}  // namespace veltrane::hostnet::netlink
