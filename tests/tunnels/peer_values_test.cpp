// Peer descriptions whose values would reach routes, firewall rules, WireGuard or scripts in a
// harmful form: the peer is refused before any host action, with one error line, and the
// status a controller refusal gives; a good description after it still works.
#include <boost/json.hpp>

#include "core/config.h"
#include "fixture.h"
#include "tunnels/peer_values.h"
#include "tunnels/tunnels.h"

namespace veltrane::tunnels::testing {
namespace {

using Calls = std::vector<std::string>;

// A "PeerInfo" for peer "svc-a" with members replaced (a null value removes the member).
std::string PeerInfoWith(const boost::json::object& changes = {}) {
  // This description is acceptable as it stands, as a later test shows by sending it unchanged. A
  // refusal therefore comes from the members a case replaces.
  boost::json::object o = boost::json::parse(
      R"({"cmd":"PeerInfo","msgid":"MSG-1","token":"tok","peer_name":"svc-a","eid":"enc-1","role":"S",)"
      R"("wg_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","wg_ipaddress":"192.0.2.7","wg_port":51820,)"
      R"("vip":"100.64.0.9","public_ip":"198.51.100.1","allowed_ips":["tcp-10.1.0.0/16:443"],)"
      R"("peer_allowed_ips":["10.9.0.0/24"]})").as_object();
  for (const auto& [k, v] : changes) {
    if (v.is_null()) o.erase(k);
    else o[k] = v;
  }
  return boost::json::serialize(o);
}

class PeerValuesTest : public TunnelsTest {
 protected:
  void SetUp() override {
    TunnelsTest::SetUp();
    core::Config.Controller.Address = "10.99.0.1";
    core::Config.Client.AllowWideRoutes = false;
  }
  // The configuration is global and outlives the fixture, so both values are reset here; a
  // leftover address or wide-route permission would change the outcome of later tests.
  void TearDown() override {
    core::Config.Controller.Address.clear();
    core::Config.Client.AllowWideRoutes = false;
    TunnelsTest::TearDown();
  }
};

TEST_F(PeerValuesTest, HostileValuesRefuseThePeerBeforeAnyHostAction) {
  struct Case {
    const char* name;
    boost::json::object changes;
    std::string logged;  // the reason in the error line
  } cases[] = {
      {"vip any", {{"vip", "any"}}, R"(vip "any" is not a single IPv4 address)"},
      {"vip with words", {{"vip", "100.64.0.9 table 7"}}, R"(vip "100.64.0.9 table 7" is not a single IPv4 address)"},
      {"vip network", {{"vip", "100.64.0.0/10"}}, R"(vip "100.64.0.0/10" is not a single IPv4 address)"},
      {"no vip", {{"vip", nullptr}}, R"(vip "" is not a single IPv4 address)"},
      {"endpoint with words", {{"wg_ipaddress", "192.0.2.7 dev lo"}}, R"(wg_ipaddress "192.0.2.7 dev lo" is no address)"},
      {"public address as an option", {{"wg_ipaddress", nullptr}, {"public_ip", "-x"}}, R"(public_ip "-x" is no address)"},
      {"port", {{"wg_port", 70000}}, "wg_port 70000 is no port"},
      {"allowed IP as a command", {{"allowed_ips", boost::json::array{"$(reboot)"}}}, R"x(allowed_ips "$(reboot)")x"},
      {"half the internet", {{"allowed_ips", boost::json::array{"0.0.0.0/1", "128.0.0.0/1"}}},
       R"(allowed_ips "0.0.0.0/1": a /1 route is wider than /8)"},
      {"the controller's address", {{"allowed_ips", boost::json::array{"10.99.0.0/24"}}},
       R"(allowed_ips "10.99.0.0/24" would route the controller's address 10.99.0.1 into the tunnel)"},
      {"its own endpoint", {{"peer_allowed_ips", boost::json::array{"192.0.2.0/24"}}},
       R"(peer_allowed_ips "192.0.2.0/24" would route the endpoint of peer svc-a 192.0.2.7 into the tunnel)"},
      {"a bad prefix", {{"allowed_ips", boost::json::array{"10.1.0.0/40"}}}, R"(allowed_ips "10.1.0.0/40")"},
  };
  for (const char* role : {"S", "U"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(role) + ": " + c.name);
      Rebuild();
      core::Config.Client.Role = role;
      // The log is not assumed to be empty after Rebuild. Remembering its length limits the
      // search, and the count of error lines, to what this case wrote.
      const std::size_t from = log_.text().size();
      Error err = processPeerInfo(module(), PeerInfoWith(c.changes));
      EXPECT_TRUE(err);
      EXPECT_EQ(recorder_.Calls(), Calls{}) << "no route, rule, WireGuard peer or script";
      std::string text = log_.text().substr(from);
      EXPECT_NE(text.find("ERROR: Peerinfo: refusing peer \"svc-a\": " + c.logged), std::string::npos) << text;
      // The first and the last match are the same position only if "ERROR:" occurs once.
      EXPECT_EQ(text.find("ERROR:"), text.rfind("ERROR:")) << "one error line\n" << text;
      // A refused peer stays in the table with its status, so that the refusal can be seen. The
      // ASSERT guards the dereference on the next line.
      auto peer = peerGet(module(), "svc-a");
      ASSERT_TRUE(peer);
      EXPECT_EQ(peer->Snapshot().Status, "Bad Request");
    }
  }
}

TEST_F(PeerValuesTest, WideRoutesNeedTheConfigurationKeyTheControllerNeverAtAll) {
  core::Config.Client.Role = "U";
  const auto wide = boost::json::object{{"allowed_ips", boost::json::array{"0.0.0.0/1", "128.0.0.0/1"}}};
  // With the key off, the width alone is enough for a refusal: a /1 is wider than the /8 limit.
  EXPECT_TRUE(processPeerInfo(module(), PeerInfoWith(wide)));
  core::Config.Client.AllowWideRoutes = true;
  Rebuild();
  // 0.0.0.0/1 holds the controller's address; a /3 that holds no protected address is taken.
  EXPECT_TRUE(processPeerInfo(module(), PeerInfoWith(wide)));
  Rebuild();
  EXPECT_FALSE(processPeerInfo(module(), PeerInfoWith({{"allowed_ips", boost::json::array{"64.0.0.0/3"}}})));
  // Fixes the order for an accepted peer: routes first, then the WireGuard peer, then the up
  // script, which can rely on both.
  EXPECT_EQ(recorder_.Calls(), (Calls{"addRoutes:svc-a", "configurePeer:svc-a", "upScript:svc-a"}));
  // Even then, a route that takes the controller connection into the tunnel is refused.
  Rebuild();
  EXPECT_TRUE(processPeerInfo(module(), PeerInfoWith({{"allowed_ips", boost::json::array{"0.0.0.0/0"}}})));
  EXPECT_EQ(recorder_.Calls(), Calls{});
}

TEST_F(PeerValuesTest, AnUpdateWithBadAllowedIPsChangesNothing) {
  core::Config.Client.Role = "S";
  ASSERT_FALSE(processPeerInfo(module(), PeerInfoWith()));
  // Drops the calls of the first, accepted message, so that the empty list below speaks for the
  // update alone.
  recorder_.Clear();
  EXPECT_TRUE(processPeerInfo(module(), PeerInfoWith({{"update_peer", true}, {"allowed_ips", boost::json::array{"any"}}})));
  EXPECT_EQ(recorder_.Calls(), Calls{});
  // The list is checked before anything is stored: the peer keeps the earlier entry instead of
  // ending up with the bad one or with none.
  EXPECT_EQ(peerGet(module(), "svc-a")->Snapshot().AllowedIPs, std::vector<std::string>{"tcp-10.1.0.0/16:443"});
}

TEST_F(PeerValuesTest, UpScriptRunsOnlyForAPeerWhoseWireGuardConfigurationSucceeded) {
  core::Config.Client.Role = "U";
  recorder_.configureFails = true;
  // A failed device configuration is logged but not returned as an error by processPeerInfo. The
  // routes were added before it, and no call that removes them is recorded.
  EXPECT_FALSE(processPeerInfo(module(), PeerInfoWith()));
  EXPECT_EQ(recorder_.Calls(), (Calls{"addRoutes:svc-a", "configurePeer:svc-a"}));
  EXPECT_TRUE(log_.contains("Peer svc-a: WireGuard configuration failed (device refused the peer); up script not run"));
  recorder_.configureFails = false;
}

TEST(PeerValueReaders, AddressesAndNames) {
  for (const char* good : {"100.64.0.9", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(IsSingleIPv4(good)) << good;
  for (const char* bad : {"any", "", "100.64.0.9/32", " 100.64.0.9", "100.64.0.09", "100.64.0", "::1", "1.2.3.4.5"})
    EXPECT_FALSE(IsSingleIPv4(bad)) << bad;
  for (const char* good : {"192.0.2.7", "2001:db8::1", "gw.example.com", "host-1"}) EXPECT_TRUE(IsHostOrAddress(good)) << good;
  // A leading "-" could be read as an option by a command that receives the value, and spaces or
  // shell characters could add words or commands. A trailing newline is refused too, so the whole
  // string must match.
  for (const char* bad : {"", "-x", "a b", "$(reboot)", "a;b", ".a", "x\n"}) EXPECT_FALSE(IsHostOrAddress(bad)) << bad;
  // Names are looser than host names, since "+" is accepted, but an empty name or one with a line
  // break is refused.
  EXPECT_TRUE(IsUsablePeerName("web+ssh"));
  EXPECT_FALSE(IsUsablePeerName("a\nb"));
  EXPECT_FALSE(IsUsablePeerName(""));
}

}  // namespace
}  // namespace veltrane::tunnels::testing
