#include "hostnet/netlink.h"

#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <cstring>
#include <memory>

#include "logging/logger.h"
#include "util/format.h"

namespace veltrane::hostnet::netlink {

namespace {

// Owners of libnl objects.
struct SockFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFree {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
struct LinkPut {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct AddrPut {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct NlAddrPut {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct RoutePut {
  void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
using Sock = std::unique_ptr<nl_sock, SockFree>;
using Cache = std::unique_ptr<nl_cache, CacheFree>;
using LinkPtr = std::unique_ptr<rtnl_link, LinkPut>;
using AddrPtr = std::unique_ptr<rtnl_addr, AddrPut>;
using NlAddrPtr = std::unique_ptr<nl_addr, NlAddrPut>;
using RoutePtr = std::unique_ptr<rtnl_route, RoutePut>;

Error NlError(int err) { return Error(nl_geterror(err < 0 ? -err : err)); }

struct SockResult {
  Sock sock;
  Error err;
};

SockResult Connect() {
  Sock s(nl_socket_alloc());
  if (!s) return {nullptr, Error("netlink socket: out of memory")};
  if (int err = nl_connect(s.get(), NETLINK_ROUTE); err < 0) return {nullptr, NlError(err)};
  return {std::move(s), Error()};
}

const char* OperStateName(std::uint8_t state) {
  switch (state) {
    case IF_OPER_NOTPRESENT:
      return "not-present";
    case IF_OPER_DOWN:
      return "down";
    case IF_OPER_LOWERLAYERDOWN:
      return "lower-layer-down";
    case IF_OPER_TESTING:
      return "testing";
    case IF_OPER_DORMANT:
      return "dormant";
    case IF_OPER_UP:
      return "up";
    default:
      return "unknown";
  }
}

Link FromRtnl(rtnl_link* l) {
  Link out;
  const char* name = rtnl_link_get_name(l);
  out.name = name ? name : "";
  out.index = rtnl_link_get_ifindex(l);
  out.mtu = rtnl_link_get_mtu(l);
  out.operState = OperStateName(rtnl_link_get_operstate(l));
  out.deviceType = rtnl_link_get_arptype(l);
  return out;
}

NlAddrPtr ToNl(const IpAddr& a, int bits) {
  NlAddrPtr n(nl_addr_build(a.address_family(), a.bytes.data(), a.size()));
  if (n) nl_addr_set_prefixlen(n.get(), bits);
  return n;
}

struct RtnlLinkResult {
  LinkPtr link;
  Error err;
};

RtnlLinkResult GetLink(nl_sock* sock, const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return {nullptr, Error("Link not found")};
  rtnl_link* l = nullptr;
  const int err = rtnl_link_get_kernel(sock, 0, name.c_str(), &l);
  if (err == -NLE_OBJ_NOTFOUND || err == -NLE_NODEV) return {nullptr, Error("Link not found")};
  if (err < 0) return {nullptr, NlError(err)};
  return {LinkPtr(l), Error()};
}

bool SameAddress(nl_addr* have, const IpAddr& want, int bits) {
  if (!have || nl_addr_get_family(have) != want.address_family()) return false;
  if (static_cast<int>(nl_addr_get_prefixlen(have)) != bits) return false;
  if (bits == 0) return true;  // a default route may come without address bytes
  return nl_addr_get_len(have) == want.size() &&
         std::memcmp(nl_addr_get_binary_addr(have), want.bytes.data(), want.size()) == 0;
}

bool SameGateway(nl_addr* have, const IpAddr* want) {
  if (!want) return have == nullptr;
  return have && nl_addr_get_family(have) == want->address_family() && nl_addr_get_len(have) == want->size() &&
         std::memcmp(nl_addr_get_binary_addr(have), want->bytes.data(), want->size()) == 0;
}

// Whether the main table already has this route: same destination, one next hop on the same
// link through the same gateway (or none).
bool HasRoute(nl_sock* sock, const Route& want) {
  nl_cache* raw = nullptr;
  if (rtnl_route_alloc_cache(sock, want.destination.addr.address_family(), 0, &raw) < 0) return false;
  Cache cache(raw);
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
    if (!SameAddress(rtnl_route_get_dst(r), want.destination.addr, want.destination.bits)) continue;
    if (rtnl_route_get_nnexthops(r) != 1) continue;
    rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
    if (rtnl_route_nh_get_ifindex(nh) == want.linkIndex && SameGateway(rtnl_route_nh_get_gateway(nh), want.gateway)) {
      return true;
    }
  }
  return false;
}

}  // namespace

LinksResult ListLinks() {
  auto [sock, err] = Connect();
  if (err) return {{}, err};
  nl_cache* raw = nullptr;
  if (int e = rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &raw); e < 0) return {{}, NlError(e)};
  Cache cache(raw);
  LinksResult r;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    r.links.push_back(FromRtnl(reinterpret_cast<rtnl_link*>(o)));
  }
  return r;
}

LinkResult LinkByName(const std::string& name) {
  auto [sock, err] = Connect();
  if (err) return {{}, err};
  auto got = GetLink(sock.get(), name);
  if (got.err) return {{}, got.err};
  return {FromRtnl(got.link.get()), Error()};
}

PrefixesResult ListAddresses(int linkIndex, int family) {
  auto [sock, err] = Connect();
  if (err) return {{}, err};
  nl_cache* raw = nullptr;
  if (int e = rtnl_addr_alloc_cache(sock.get(), &raw); e < 0) return {{}, NlError(e)};
  Cache cache(raw);
  PrefixesResult r;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    if (rtnl_addr_get_ifindex(a) != linkIndex || rtnl_addr_get_family(a) != family) continue;
    nl_addr* local = rtnl_addr_get_local(a);
    if (!local || nl_addr_get_family(local) != family) continue;
    IpPrefix p;
    p.addr.family = family == AF_INET ? IpAddr::Family::kV4 : IpAddr::Family::kV6;
    const unsigned len = nl_addr_get_len(local);
    if (len != p.addr.size()) continue;
    std::memcpy(p.addr.bytes.data(), nl_addr_get_binary_addr(local), len);
    p.bits = rtnl_addr_get_prefixlen(a);
    r.prefixes.push_back(p);
  }
  return r;
}

Error AddAddress(int linkIndex, const IpPrefix& address) {
  auto [sock, err] = Connect();
  if (err) return err;
  AddrPtr a(rtnl_addr_alloc());
  NlAddrPtr local = ToNl(address.addr, address.bits);
  if (!a || !local) return Error("netlink address: out of memory");
  rtnl_addr_set_ifindex(a.get(), linkIndex);
  rtnl_addr_set_family(a.get(), address.addr.address_family());
  if (int e = rtnl_addr_set_local(a.get(), local.get()); e < 0) return NlError(e);
  rtnl_addr_set_prefixlen(a.get(), address.bits);
  if (int e = rtnl_addr_add(sock.get(), a.get(), NLM_F_EXCL); e < 0) {
    // After a reconnect the address the controller gives is usually there already: that is
    // what was wanted, not a failure.
    if (e == -NLE_EXIST) {
      const PrefixesResult have = ListAddresses(linkIndex, address.addr.address_family());
      for (const IpPrefix& p : have.prefixes) {
        if (p == address) {
          logging::Debugf("Address %s already on link %d\n", address.text(), linkIndex);
          return Error();
        }
      }
    }
    return NlError(e);
  }
  return Error();
}

Error SetLinkUp(const std::string& name) {
  auto [sock, err] = Connect();
  if (err) return err;
  auto got = GetLink(sock.get(), name);
  if (got.err) return got.err;
  LinkPtr change(rtnl_link_alloc());
  if (!change) return Error("netlink link: out of memory");
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (int e = rtnl_link_change(sock.get(), got.link.get(), change.get(), 0); e < 0) {
    return NlError(e);
  }
  return Error();
}

Error AddRoute(const Route& route) {
  auto [sock, err] = Connect();
  if (err) return err;
  RoutePtr r(rtnl_route_alloc());
  NlAddrPtr dst = ToNl(route.destination.addr, route.destination.bits);
  if (!r || !dst) return Error("netlink route: out of memory");
  rtnl_route_set_family(r.get(), static_cast<std::uint8_t>(route.destination.addr.address_family()));
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  rtnl_route_set_protocol(r.get(), RTPROT_BOOT);
  rtnl_route_set_scope(r.get(), route.linkScope ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
  rtnl_route_set_type(r.get(), RTN_UNICAST);
  if (int e = rtnl_route_set_dst(r.get(), dst.get()); e < 0) return NlError(e);

  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!nh) return Error("netlink route: out of memory");
  rtnl_route_nh_set_ifindex(nh, route.linkIndex);
  if (route.gateway) {
    NlAddrPtr gw = ToNl(*route.gateway, route.gateway->max_bits());
    if (!gw) {
      rtnl_route_nh_free(nh);
      return Error("netlink route: out of memory");
    }
    rtnl_route_nh_set_gateway(nh, gw.get());  // takes its own reference
  }
  rtnl_route_add_nexthop(r.get(), nh);  // the route owns nh from here on
  if (int e = rtnl_route_add(sock.get(), r.get(), NLM_F_EXCL); e < 0) {
    // The same route from an earlier login is success; a different one to the same
    // destination stays an error.
    if (e == -NLE_EXIST && HasRoute(sock.get(), route)) {
      logging::Debugf("Route to %s on link %d already present\n", route.destination.text(), route.linkIndex);
      return Error();
    }
    return NlError(e);
  }
  return Error();
}

namespace {

std::optional<IpAddr> FromNl(nl_addr* a) {
  if (!a) return std::nullopt;
  IpAddr out;
  const int family = nl_addr_get_family(a);
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  out.family = family == AF_INET ? IpAddr::Family::kV4 : IpAddr::Family::kV6;
  if (nl_addr_get_len(a) != out.size()) return std::nullopt;
  std::memcpy(out.bytes.data(), nl_addr_get_binary_addr(a), out.size());
  return out;
}

}  // namespace

RoutesResult ListRoutes(int family) {
  auto [sock, err] = Connect();
  if (err) return {{}, err};
  nl_cache* raw = nullptr;
  if (int e = rtnl_route_alloc_cache(sock.get(), family, 0, &raw); e < 0) return {{}, NlError(e)};
  Cache cache(raw);
  RoutesResult r;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* route = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_type(route) != RTN_UNICAST || rtnl_route_get_nnexthops(route) != 1) continue;
    nl_addr* dst = rtnl_route_get_dst(route);
    if (!dst || nl_addr_get_family(dst) != family) continue;
    RouteEntry e;
    e.table = rtnl_route_get_table(route);
    rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
    e.linkIndex = rtnl_route_nh_get_ifindex(nh);
    e.gateway = FromNl(rtnl_route_nh_get_gateway(nh));
    e.destination.bits = static_cast<int>(nl_addr_get_prefixlen(dst));
    e.destination.addr.family = family == AF_INET ? IpAddr::Family::kV4 : IpAddr::Family::kV6;
    if (nl_addr_get_len(dst) == e.destination.addr.size()) {
      std::memcpy(e.destination.addr.bytes.data(), nl_addr_get_binary_addr(dst), e.destination.addr.size());
    } else if (e.destination.bits != 0) {
      continue;  // a default route may come without address bytes; anything else is malformed
    }
    r.routes.push_back(e);
  }
  return r;
}

LinkUpResult LinkIsUp(const std::string& name) {
  auto [sock, err] = Connect();
  if (err) return {false, err};
  auto got = GetLink(sock.get(), name);
  if (got.err) return {false, got.err};
  return {(rtnl_link_get_flags(got.link.get()) & IFF_UP) != 0, Error()};
}

}  // namespace veltrane::hostnet::netlink
