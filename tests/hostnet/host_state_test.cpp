// The record of what the node keeps on the host: a peer's routes and rules stop being kept the
// moment the peer is ended, a closed record keeps nothing, and the ufw comparison matches the
// journal's rules with ufw's own listing.
#include "hostnet/host_state.h"

#include <gtest/gtest.h>

#include "hostnet/host_state_check.h"

namespace veltrane::hostnet {
namespace {

IpPrefix Prefix(const char* text) { return ParseIpPrefix(text).first; }
IpAddr Addr(const char* text) { return ParseIpAddr(text).first; }

RouteItem Route(const char* owner, const char* dest) {
  return RouteItem{owner, kMainRouteTable, "vt0", Prefix(dest), Addr(owner)};
}

Command Rule(std::vector<std::string> args) { return Command{"ufw", std::move(args)}; }

TEST(HostState, EndingAPeerDropsItsRoutesAndRulesOnly) {
  HostState s;
  s.SetInterface({"vt0", Prefix("100.64.0.2/24"), 1420});
  s.AddRoute(Route("100.64.0.1", "10.10.0.0/24"));
  s.AddRoute(Route("100.64.0.1", "10.10.0.0/24"));  // a second login adds nothing twice
  s.AddRoute(Route("100.64.0.3", "10.20.0.0/24"));
  s.AdmitPeer("100.64.0.9/32");
  ASSERT_EQ(s.Read().routes.size(), 2u);
  EXPECT_EQ(s.Read().peers, (std::set<std::string>{"100.64.0.1", "100.64.0.3", "100.64.0.9"}));

  s.ForgetPeer("100.64.0.1");
  s.ForgetPeer("100.64.0.9");
  const HostState::View v = s.Read();
  ASSERT_EQ(v.routes.size(), 1u);
  EXPECT_EQ(v.routes[0].text(), "route 10.20.0.0/24 via 100.64.0.3 dev vt0");
  EXPECT_EQ(v.peers, std::set<std::string>{"100.64.0.3"});
  ASSERT_TRUE(v.interface);

  s.AdmitPeer("100.64.0.9");  // the peer comes back: its rules count again
  EXPECT_EQ(s.Read().peers.count("100.64.0.9"), 1u);
}

TEST(HostState, AClosedRecordKeepsNothingAndTakesNothing) {
  HostState s;
  s.SetInterface({"vt0", Prefix("100.64.0.2/24"), 1420});
  s.AddRoute(Route("100.64.0.1", "10.10.0.0/24"));
  s.Close();
  s.AddRoute(Route("100.64.0.1", "10.30.0.0/24"));  // a peer task still running
  s.AdmitPeer("100.64.0.1");
  s.SetInterface({"vt0", Prefix("100.64.0.2/24"), 1420});
  const HostState::View v = s.Read();
  EXPECT_TRUE(v.closed);
  EXPECT_FALSE(v.interface);
  EXPECT_TRUE(v.routes.empty());
  EXPECT_TRUE(v.peers.empty());
}

// What "ufw show added" printed for three rules in a namespace of ours (ufw 0.36).
const char kShowAdded[] =
    "Added user rules (see 'ufw status' for running firewall):\n"
    "ufw allow 51820/udp\n"
    "ufw route allow from 100.64.0.2 to 10.10.0.0/24 port 8080 proto tcp\n"
    "ufw route allow in on vtx0 from 100.64.0.3 to 10.10.0.5 port 5000:5010 proto udp\n"
    "ufw route allow from 100.64.0.4 to any port 80 proto tcp\n";

TEST(UfwComparison, JournalRulesAgainstUfwsListing) {
  UfwListing listing;
  listing.active = true;
  listing.rules = ParseAddedRules(kShowAdded);
  ASSERT_EQ(listing.rules.size(), 4u);

  const std::vector<Command> journal = {
      Rule({"route", "allow", "from", "100.64.0.2", "to", "10.10.0.0/24", "port", "8080", "proto", "tcp"}),
      // ufw lists a one-address destination bare, and the device rule with its "in on".
      Rule({"route", "allow", "in", "on", "vtx0", "from", "100.64.0.3", "to", "10.10.0.5/32", "port", "5000:5010",
            "proto", "udp"}),
      Rule({"route", "allow", "from", "100.64.0.2", "to", "10.10.0.0/24", "port", "8081", "proto", "tcp"}),
      Rule({"route", "allow", "from", "100.64.0.7", "to", "10.10.0.0/24", "port", "22", "proto", "tcp"}),
  };
  // 100.64.0.7 is a peer being ended (or one of an earlier run): its rule is not wanted.
  const std::vector<HostItem> items =
      CompareUfwRules(journal, {"100.64.0.2", "100.64.0.3"}, listing);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].present);
  EXPECT_TRUE(items[1].present) << items[1].name;
  EXPECT_FALSE(items[2].present);
  EXPECT_EQ(items[2].name, "ufw rule \"ufw route allow from 100.64.0.2 to 10.10.0.0/24 port 8081 proto tcp\"");
  EXPECT_EQ(items[2].owner, "100.64.0.2");
  EXPECT_EQ(items[1].owner, "100.64.0.3");
}

}  // namespace
}  // namespace veltrane::hostnet
