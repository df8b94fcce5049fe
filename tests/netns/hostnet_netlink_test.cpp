// The daemon's rtnetlink writes and reads against the kernel, inside a namespace of the test's
// own: a TUN link stands for the WireGuard device, a veth pair for the host's Ethernet links.
// What the kernel holds afterwards is read back with "ip -j".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hostnet/interface_config.h"
#include "hostnet/route_lookup.h"
#include "support/log_capture.h"
#include "netns/hostnet_netns.h"

namespace veltrane::hostnet {
namespace {

namespace json = boost::json;
using testing_support::LogCapture;
using testing_support::Netns;

std::string Str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The addresses of one link as "address/bits".
std::vector<std::string> Addresses(const Netns& ns, const std::string& link, const char* family) {
  std::vector<std::string> out;
  const json::value links = ns.IpJson({"addr", "show", "dev", link});
  for (const json::value& a : links.as_array()[0].as_object().at("addr_info").as_array()) {
    const json::object& o = a.as_object();
    if (Str(o, "family") != family) continue;
    out.push_back(Str(o, "local") + "/" + std::to_string(o.at("prefixlen").as_int64()));
  }
  return out;
}

bool IsUp(const Netns& ns, const std::string& link) {
  const json::value l = ns.IpJson({"link", "show", "dev", link});
  for (const json::value& f : l.as_array()[0].as_object().at("flags").as_array()) {
    if (f.as_string() == "UP") return true;
  }
  return false;
}

// Every route of every table on the link, as "type dst via gw table T proto P scope S".
std::vector<std::string> Routes(const Netns& ns, const std::string& link) {
  std::vector<std::string> out;
  const json::value routes = ns.IpJson({"-d", "route", "show", "table", "all"});
  for (const json::value& r : routes.as_array()) {
    const json::object& o = r.as_object();
    if (Str(o, "dev") != link) continue;
    std::string line = Str(o, "type") + " " + Str(o, "dst");
    if (!Str(o, "gateway").empty()) line += " via " + Str(o, "gateway");
    line += " table " + Str(o, "table") + " proto " + Str(o, "protocol") + " scope " +
            Str(o, "scope");
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void AddTun(const Netns& ns, const std::string& name) {
  ns.Ip({"tuntap", "add", "dev", name, "mode", "tun"});
}

TEST(HostnetNetlink, VirtualIpOnTheLink) {
  Netns ns;
  for (const char* l : {"vt-a", "vt-b", "vt-c", "vt-d", "vt-e", "vt-f"}) AddTun(ns, l);
  LogCapture log;
  logging::VeltraneLogLevel.store(logging::kDebug);

  EXPECT_FALSE(setifAddr("vt-a", "100.64.0.7", 0));
  EXPECT_FALSE(setifAddr("vt-b", "100.64.0.7/16", 0));
  EXPECT_FALSE(setifAddr("vt-c", "100.64.0.7/x", 0));
  EXPECT_FALSE(setifAddr("vt-e", "100.64.0.7", 20));  // a given prefix length is used as is
  EXPECT_EQ(Addresses(ns, "vt-a", "inet"), std::vector<std::string>{"100.64.0.7/24"});
  EXPECT_EQ(Addresses(ns, "vt-b", "inet"), std::vector<std::string>{"100.64.0.7/16"});
  EXPECT_EQ(Addresses(ns, "vt-c", "inet"), std::vector<std::string>{"100.64.0.7/24"});
  EXPECT_EQ(Addresses(ns, "vt-e", "inet"), std::vector<std::string>{"100.64.0.7/20"});
  for (const char* l : {"vt-a", "vt-b", "vt-c", "vt-e"}) EXPECT_TRUE(IsUp(ns, l)) << l;
  EXPECT_TRUE(log.contains("INFO:  ==== Successfully added IP address 100.64.0.7 on vt-b\n"));

  // A prefix length that four mask bytes cannot hold is refused; the link is left alone.
  EXPECT_TRUE(setifAddr("vt-d", "100.64.0.7/40", 0));
  EXPECT_TRUE(Addresses(ns, "vt-d", "inet").empty());
  EXPECT_FALSE(IsUp(ns, "vt-d"));
  EXPECT_TRUE(log.contains(
      "ERROR: AddrAdd(vt-d) failed: address 100.64.0.7/40 rejected: prefix length outside 0 to 32\n"));

  // A second login with the same address finds it there: success, and the link is up again.
  // The same address with another prefix length is a new address.
  ns.Ip({"link", "set", "vt-a", "down"});
  EXPECT_FALSE(setifAddr("vt-a", "100.64.0.7", 0));
  EXPECT_TRUE(IsUp(ns, "vt-a"));
  EXPECT_EQ(Addresses(ns, "vt-a", "inet"), std::vector<std::string>{"100.64.0.7/24"});
  EXPECT_FALSE(log.contains("ERROR: AddrAdd(vt-a)")) << log.text();
  EXPECT_TRUE(log.contains("DEBUG: Address 100.64.0.7/24 already on link ")) << log.text();
  EXPECT_FALSE(setifAddr("vt-a", "100.64.0.7/25", 0));
  EXPECT_EQ(Addresses(ns, "vt-a", "inet"), (std::vector<std::string>{"100.64.0.7/24", "100.64.0.7/25"}));

  // No device, or a name that is not a link.
  ConfigureInterface("", "100.64.0.7");
  EXPECT_TRUE(log.contains("ERROR: LinkByName() failed: Link not found\n"));
  EXPECT_TRUE(setifAddr("vt-none", "100.64.0.7", 0));
  EXPECT_TRUE(log.contains("ERROR: LinkByName(vt-none) failed: Link not found\n"));
  ConfigureInterface("vt-f", "not-an-address/24");
  EXPECT_TRUE(Addresses(ns, "vt-f", "inet").empty());
}

TEST(HostnetNetlink, PeerRoutesAsTheKernelHoldsThem) {
  Netns ns;
  AddTun(ns, "vt-wg0");
  ConfigureInterface("vt-wg0", "100.64.0.7/24");
  LogCapture log;
  logging::VeltraneLogLevel.store(logging::kDebug);

  hostnet::RemotePeer peer;
  peer.Name = "web";
  peer.Role = "S";
  peer.VirtualIP = "100.64.0.9";
  peer.AllowedIPs = {"10.1.2.5", "tcp-10.1.0.0/16:443", "10.3.2.5/24", "",
                     "10.1.2.0/33;10.4.0.0/16"};
  peer.PeerAllowedIPs = {"10.6.0.0/16"};
  addRoutes(peer, "vt-wg0");

  const std::vector<std::string> want = {
      "unicast 10.1.0.0/16 via 100.64.0.9 table main proto boot scope global",
      "unicast 10.1.2.5 via 100.64.0.9 table main proto boot scope global",
      "unicast 10.3.2.0/24 via 100.64.0.9 table main proto boot scope global",
      "unicast 10.4.0.0/16 via 100.64.0.9 table main proto boot scope global",
  };
  std::vector<std::string> got;
  for (const std::string& r : Routes(ns, "vt-wg0")) {
    if (r.find("proto boot") != std::string::npos) got.push_back(r);
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(log.contains("INFO:  ==== Adapter Add routes for Peer web Role S\n"));
  EXPECT_TRUE(log.contains("INFO:  ==== Successfully added route to 10.1.2.5/32 via 100.64.0.9 on vt-wg0\n"));
  EXPECT_TRUE(log.contains("INFO:  ==== Successfully added route to 10.3.2.5/24 via 100.64.0.9 on vt-wg0\n"));
  EXPECT_TRUE(log.contains("ERROR: Bad Subnet Address '10.1.2.0/33'\n"));

  // Adding the same routes again (a login after a controller restart) finds them as wanted.
  addRoutes(peer, "vt-wg0");
  EXPECT_FALSE(log.contains("ERROR: RouteAdd")) << log.text();
  EXPECT_TRUE(log.contains("DEBUG: Route to 10.1.2.5/32 on link ")) << log.text();
  EXPECT_TRUE(log.contains("DEBUG: Route to 10.4.0.0/16 on link "));
  // Another route to a destination that is taken still fails, route by route.
  hostnet::RemotePeer other = peer;
  other.VirtualIP = "100.64.0.10";
  addRoutes(other, "vt-wg0");
  EXPECT_TRUE(log.contains("ERROR: RouteAdd 10.1.2.5/32 device vt-wg0 failed: Object exists\n"))
      << log.text();
  EXPECT_TRUE(log.contains("ERROR: RouteAdd 10.4.0.0/16 device vt-wg0 failed: Object exists\n"));

  // A gateway peer without a virtual IP: routes lead straight onto the link.
  peer.VirtualIP = "";
  gatewayAddRoutes(peer, "vt-wg0");
  EXPECT_TRUE(log.contains("INFO:  ==== Gateway Add routes for Peer web Role S\n"));
  const std::vector<std::string> all = Routes(ns, "vt-wg0");
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "unicast 10.6.0.0/16 table main proto boot scope global"),
            all.end());

  // No WireGuard device: the lookup of the empty name fails and nothing is added.
  addRoute("", "10.9.0.0/16", "100.64.0.9");
  EXPECT_TRUE(log.contains("ERROR: LinkByName() failed: Link not found\n"));
}

// The route the kernel picks for a destination, as `explain` shows it: the table entry that
// matches (longest prefix, local addresses in the local table), or why there is none.
TEST(HostnetNetlink, RouteLookupNamesTheKernelsChoice) {
  Netns ns;
  AddTun(ns, "vt-wg0");
  ConfigureInterface("vt-wg0", "100.64.0.7/24");
  ns.Ip({"link", "add", "vt-eth0", "type", "veth", "peer", "name", "vt-eth1"});
  ns.Ip({"addr", "add", "192.168.5.1/24", "dev", "vt-eth0"});
  ns.Ip({"link", "set", "vt-eth0", "up"});
  ns.Ip({"link", "set", "vt-eth1", "up"});
  addRoute("vt-wg0", "10.1.0.0/16", "100.64.0.9");
  ns.Ip({"route", "add", "10.1.2.0/24", "via", "192.168.5.2", "dev", "vt-eth0"});
  ns.Ip({"route", "add", "blackhole", "10.7.0.0/16"});
  ns.Ip({"-6", "addr", "add", "fd00:1::7/64", "dev", "vt-eth0", "nodad"});

  struct Case {
    std::string dest, route, error;
  } cases[] = {
      {"10.1.9.9", "10.1.0.0/16 via 100.64.0.9 dev vt-wg0 table main", ""},
      {"10.1.2.3", "10.1.2.0/24 via 192.168.5.2 dev vt-eth0 table main", ""},
      {"100.64.0.20", "100.64.0.0/24 dev vt-wg0 table main", ""},
      // The kernel names the local or the main table, as it merged the two or not.
      {"100.64.0.7", "local 100.64.0.7/32 dev vt-wg0 table *", ""},
      {"fd00:1::9", "fd00:1::/64 dev vt-eth0 table main", ""},
      {"8.8.8.8", "", "Network is unreachable"},
      {"10.7.1.1", "", "Invalid argument"},
  };
  for (const Case& c : cases) {
    RouteLookup r = LookupRoute(ParseIpAddr(c.dest).first);
    std::string got = r.route ? r.route->text() : "";
    if (c.route.ends_with(" table *")) got = got.substr(0, got.rfind(" table ")) + " table *";
    EXPECT_EQ(got, c.route) << c.dest;
    EXPECT_EQ(r.err ? r.err.text() : "", c.error) << c.dest;
  }

  // A default route catches what nothing else does.
  ns.Ip({"route", "add", "default", "via", "192.168.5.254", "dev", "vt-eth0"});
  RouteLookup r = LookupRoute(ParseIpAddr("8.8.8.8").first);
  EXPECT_EQ(r.route ? r.route->text() : r.err.text(), "default via 192.168.5.254 dev vt-eth0 table main");
}

TEST(HostnetNetlink, LocalAddressesOfEthernetLinksOnly) {
  Netns ns;
  AddTun(ns, "vt-wg0");
  ConfigureInterface("vt-wg0", "100.64.0.7/24");
  LogCapture log;
  // Only loopback and a tunnel: nothing to report.
  EXPECT_TRUE(myLocalAddresses().empty());

  ns.Ip({"link", "add", "vt-e0", "type", "veth", "peer", "name", "vt-e1"});
  ns.Ip({"addr", "add", "192.168.77.2/24", "dev", "vt-e0"});
  ns.Ip({"addr", "add", "192.168.77.3/32", "dev", "vt-e0"});
  ns.Ip({"addr", "add", "fd00:77::2/64", "dev", "vt-e0", "nodad"});
  ns.Ip({"addr", "add", "192.168.78.2/24", "dev", "vt-e1"});  // vt-e1 stays down
  ns.Ip({"link", "set", "vt-e0", "up"});

  const std::vector<std::string> got = myLocalAddresses();
  auto at = [&](const std::string& a) { return std::find(got.begin(), got.end(), a) - got.begin(); };
  const long n = static_cast<long>(got.size());
  ASSERT_LT(at("192.168.77.2/24"), n);
  ASSERT_LT(at("192.168.77.3/32"), n);
  ASSERT_LT(at("fd00:77::2/64"), n);
  ASSERT_LT(at("192.168.78.2/24"), n);  // a link that is down still counts
  EXPECT_LT(at("192.168.77.2/24"), at("192.168.77.3/32"));
  EXPECT_LT(at("192.168.77.3/32"), at("fd00:77::2/64"));  // IPv4 before IPv6 of each link
  EXPECT_EQ(at("100.64.0.7/24"), n);                      // the TUN link is not Ethernet

  EXPECT_TRUE(log.contains("INFO: Interface vt-e0: IPv4 192.168.77.2/24\n"));
  EXPECT_TRUE(log.contains("INFO: Interface vt-e0: IPv6 fd00:77::2/64\n"));
  EXPECT_TRUE(log.contains(" MTU:1500 Status:down\n"));
  EXPECT_TRUE(log.contains("INFO: Addresses: [")) << log.text();

  const LinkAddresses none = getLinkIPAddr("vt-none");
  EXPECT_EQ(none.err.text(), "Link not found");
  EXPECT_EQ(appendLinkIPAddr("vt-none", {"x"}), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace veltrane::hostnet
