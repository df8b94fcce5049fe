#include "hostnet/interface_config.h"

#include <net/if_arp.h>

#include "hostnet/netlink.h"
#include "logging/logger.h"
#include "policy/number.h"
#include "policy/policy_parse_ip.h"
#include "policy/split.h"
#include "util/ip_address.h"

namespace veltrane::hostnet {

namespace {

void AddPolicyRoutes(const std::vector<std::string>& texts, const RemotePeer& peer,
                     const std::string& device, HostState* state) {
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    for (const policy::IPPolicy& p : policy::PolicyParseIP(text)) {
      addRoute(device, Format("%s/%d", p.Address, p.SubnetBits), peer.VirtualIP, state);
    }
  }
}

}  // namespace

LinkAddresses getLinkIPAddr(const std::string& link) {
  LinkAddresses out;
  const netlink::LinkResult l = netlink::LinkByName(link);
  if (l.err) {
    out.err = l.err;
    return out;
  }
  netlink::PrefixesResult v4 = netlink::ListAddresses(l.link.index, AF_INET);
  if (v4.err) {
    out.err = v4.err;
    return out;
  }
  netlink::PrefixesResult v6 = netlink::ListAddresses(l.link.index, AF_INET6);
  if (v6.err) {
    out.err = v6.err;
    return out;
  }
  for (const IpPrefix& p : v4.prefixes) {
    out.ipv4.push_back(p.text());
    logging::Infof("Interface %s: IPv4 %s\n", link, out.ipv4.back());
  }
  for (const IpPrefix& p : v6.prefixes) {
    out.ipv6.push_back(p.text());
    logging::Infof("Interface %s: IPv6 %s\n", link, out.ipv6.back());
  }
  return out;
}

std::vector<std::string> appendLinkIPAddr(const std::string& link, std::vector<std::string> list) {
  LinkAddresses a = getLinkIPAddr(link);
  if (a.err) return list;
  list.insert(list.end(), a.ipv4.begin(), a.ipv4.end());
  list.insert(list.end(), a.ipv6.begin(), a.ipv6.end());
  return list;
}

std::vector<std::string> myLocalAddresses() {
  std::vector<std::string> list;
  const netlink::LinksResult links = netlink::ListLinks();
  if (links.err) return list;
  for (const netlink::Link& l : links.links) {
    if (l.deviceType != ARPHRD_ETHER) continue;
    list = appendLinkIPAddr(l.name, std::move(list));
    logging::Infof("%s: Index:%d MTU:%d Status:%s\n", l.name, l.index, l.mtu, l.operState);
    logging::Infof("Addresses: %v\n", list);
  }
  return list;
}

Error setifAddr(const std::string& ifname, const std::string& address, long long prefixLen) {
  std::string addr = address;
  long long bits = prefixLen;
  if (prefixLen == 0) {
    const auto pieces = policy::SplitText(address, "/");
    bits = 24;
    if (pieces.size() == 2) {
      addr = std::string(pieces[0]);
      const policy::NumberResult n = policy::ParseNumber(pieces[1]);
      if (!n.err) bits = n.value;
    }
  }

  const netlink::LinkResult link = netlink::LinkByName(ifname);
  if (link.err) {
    logging::Errorf("LinkByName(%s) failed: %v\n", ifname, link.err);
    return link.err;
  }

  Error err;
  const auto [ip, bad_ip] = ParseIpAddr(addr);
  if (bad_ip) {
    err = MakeError("%q is not an IP address", addr);
  } else if (bits < 0 || bits > 32) {
    // The mask is built as four bytes, so no other prefix length can be expressed.
    err = MakeError("address %s/%d rejected: prefix length outside 0 to 32", addr, bits);
  } else {
    err = netlink::AddAddress(link.link.index, IpPrefix{ip, static_cast<int>(bits)});
  }
  if (err) {
    logging::Errorf("AddrAdd(%s) failed: %v\n", link.link.name, err);
    return err;
  }

  if (Error up = netlink::SetLinkUp(link.link.name)) {
    logging::Errorf("LinkSetup(%s) failed: %v\n", link.link.name, up);
    return up;
  }
  logging::Infof(" ==== Successfully added IP address %s on %s\n", addr, link.link.name);
  return Error();
}

void ConfigureInterface(const std::string& device, const std::string& virtualIP, HostState* state) {
  if (setifAddr(device, virtualIP, 0)) return;  // failures are in the log
  if (!state) return;
  // The address as setifAddr read it: "a.b.c.d[/bits]", 24 bits when none are given.
  std::string text = virtualIP;
  if (text.find('/') == std::string::npos) text += "/24";
  const auto [prefix, bad] = ParseIpPrefix(text);
  const netlink::LinkResult link = netlink::LinkByName(device);
  if (bad || link.err) return;
  state->SetInterface(HostState::Interface{device, prefix, link.link.mtu});
}

void addRoutes(const RemotePeer& peer, const std::string& device, HostState* state) {
  logging::Infof(" ==== Adapter Add routes for Peer %s Role %s\n", peer.Name, peer.Role);
  if (state) state->AdmitPeer(peer.VirtualIP);
  AddPolicyRoutes(peer.AllowedIPs, peer, device, state);
}

void gatewayAddRoutes(const RemotePeer& peer, const std::string& device, HostState* state) {
  logging::Infof(" ==== Gateway Add routes for Peer %s Role %s\n", peer.Name, peer.Role);
  if (state) state->AdmitPeer(peer.VirtualIP);
  AddPolicyRoutes(peer.PeerAllowedIPs, peer, device, state);
}

void addRoute(const std::string& ifname, const std::string& subnet, const std::string& gateway,
              HostState* state) {
  const netlink::LinkResult link = netlink::LinkByName(ifname);
  if (link.err) {
    logging::Errorf("LinkByName(%s) failed: %v\n", ifname, link.err);
    return;
  }
  std::string text = subnet;
  if (text.find('/') == std::string::npos) text += "/32";
  const auto [prefix, bad_prefix] = ParseIpPrefix(text);
  if (bad_prefix) {
    logging::Errorf("Bad Subnet Address '%s'\n", text);
    return;
  }

  const std::string gw_text = gateway.substr(0, gateway.find('/'));
  const auto [gw, no_gw] = ParseIpAddr(gw_text);
  netlink::Route route;
  route.linkIndex = link.link.index;
  route.destination = prefix.Masked();
  route.gateway = no_gw ? nullptr : &gw;
  if (Error err = netlink::AddRoute(route)) {
    logging::Errorf("RouteAdd %s device %s failed: %v\n", text, ifname, err);
    return;
  }
  logging::Infof(" ==== Successfully added route to %s via %s on %s\n", text, gw_text, ifname);
  if (state) {
    RouteItem item{gw_text, kMainRouteTable, ifname, route.destination, std::nullopt};
    if (!no_gw) item.gateway = gw;
    state->AddRoute(item);
  }
}

}  // namespace veltrane::hostnet
