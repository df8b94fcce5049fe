// Tunnel initiation and peer information: what is requested, what a "PeerInfo" answer does to
// the table, and which host actions it runs in which order.
#include <boost/json.hpp>

#include "fixture.h"
#include "rpc/status.h"
#include "tunnels/tunnels.h"

namespace veltrane::tunnels::testing {
namespace {

using Calls = std::vector<std::string>;

std::shared_ptr<const core::PolicyInfo> Policy(std::string name, std::string service, std::string ips) {
  auto p = std::make_shared<core::PolicyInfo>();
  p->Name = std::move(name);
  p->Service = std::move(service);
  p->AllowedIPs = std::move(ips);
  p->TimeSchedule = "always";
  return p;
}

// A "PeerInfo" message for peer "svc-a" with the given extra members.
std::string PeerInfo(const std::string& extra = "") {
  std::string s = R"({"cmd":"PeerInfo","msgid":"MSG-1","token":"tok-secret","peer_name":"svc-a",)"
                  R"("eid":"enc-1","role":"S","wg_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                  R"("wg_presharedkey":"cHNrLXNlY3JldC1wc2stc2VjcmV0LXBzay1zZWNyZXQ=","wg_ipaddress":"192.0.2.7",)"
                  R"("vip":"100.64.0.9","public_ip":"198.51.100.1","allowed_ips":["10.1.0.0/16"],)"
                  R"("peer_allowed_ips":["10.9.0.0/24"],"local_ip":["192.168.1.2/24"])";
  return s + extra + "}";
}

class PeerInfoTest : public TunnelsTest {};

TEST_F(PeerInfoTest, InitiateTunnelsMergesPoliciesByServiceIntoOneRequestEach) {
  clientData_.Update([](core::ClientFields& c) {
    c.Policies = {Policy("web", "svc-a", "10.0.0.0/24"), Policy("db", "svc-b", "10.2.0.0/24"),
                  Policy("ssh", "svc-a", "10.0.1.0/24")};
  });
  EXPECT_FALSE(InitiateTunnels(module()));

  auto sent = controller_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  std::map<std::string, boost::json::object> bySvc;
  for (const auto& s : sent) {
    auto o = boost::json::parse(s).as_object();
    EXPECT_EQ(o["cmd"], "PeerInfoReq");
    EXPECT_EQ(o["token"], "tok-secret");
    EXPECT_TRUE(o["msgid"].as_string().starts_with("MSG-"));
    bySvc[std::string(o["app"].as_object()["service"].as_string())] = o["app"].as_object();
  }
  EXPECT_EQ(bySvc["svc-a"]["name"], "web+ssh");
  EXPECT_EQ(bySvc["svc-a"]["allowed_ips"], "10.0.0.0/24;10.0.1.0/24");
  EXPECT_EQ(bySvc["svc-a"]["time_schedule"], "always");
  EXPECT_EQ(bySvc["svc-b"]["name"], "db");
  // The node's own policies are untouched.
  EXPECT_EQ(clientData_.Policies()[0]->Name, "web");
  EXPECT_EQ(clientData_.Policies()[0]->AllowedIPs, "10.0.0.0/24");
  EXPECT_TRUE(log_.contains("The number of policies in InitiateTunnels = 3"));
  EXPECT_TRUE(log_.contains("The number of mergedPolicies in InitiateTunnels = 2"));
}

TEST_F(PeerInfoTest, InitiateTunnelsWithoutPoliciesReturnsCodeOne) {
  auto err = InitiateTunnels(module());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, 1);
  EXPECT_EQ(err->text(),
            "TunnelsInitiationError[code=1 ; underlyingError=MergedPolicies length is 0 - No peers to connect to]");
  EXPECT_TRUE(controller_.Sent().empty());
}

TEST_F(PeerInfoTest, PeerRequestWithoutConnectionFailsAtOnceAndIsLogged) {
  controller_.connected = false;
  core::PolicyInfo p;
  p.Service = "svc-a";
  Error err = sendPeerInfoReq(module(), p);
  EXPECT_EQ(err.text(), "no controller connection");
  EXPECT_TRUE(log_.contains("PeerInfoReq for service svc-a not sent: no controller connection"));
}

TEST_F(PeerInfoTest, NewPeerIsFilledConfiguredAndScriptedInOrderByRole) {
  struct Case {
    std::string role;
    Calls calls;
  };
  const Case cases[] = {
      {"U", {"addRoutes:svc-a", "configurePeer:svc-a", "upScript:svc-a"}},
      {"S", {"addGatewayRoutes:svc-a", "configurePeer:svc-a", "upScript:svc-a"}},
      {"X", {"configurePeer:svc-a", "upScript:svc-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    Rebuild();
    ActionRecorder& rec = recorder_;
    core::Config.Client.Role = c.role;

    EXPECT_FALSE(processPeerInfo(module(), PeerInfo(R"(,"wg_port":51999,"initiate":true)")));
    EXPECT_EQ(rec.Calls(), c.calls);
    auto peer = peerGet(module(), "svc-a");
    ASSERT_TRUE(peer);
    PeerData d = peer->Snapshot();
    EXPECT_EQ(d.Status, kPeerReady);
    EXPECT_EQ(d.Endpoint, "192.0.2.7:51999");
    EXPECT_EQ(d.EnclaveId, "enc-1");
    EXPECT_TRUE(d.Initiate);
    EXPECT_EQ(d.AllowedIPs, std::vector<std::string>{"10.1.0.0/16"});
    EXPECT_EQ(d.PeerAllowedIPs, std::vector<std::string>{"10.9.0.0/24"});
    EXPECT_EQ(d.LocalIPs, std::vector<std::string>{"192.168.1.2/24"});
    EXPECT_NE(d.StartTime, PeerData::Clock::time_point{});
    // WireGuard got the filled peer, not an earlier state of it, with the prefixes read once
    // from the controller's texts.
    ASSERT_EQ(rec.Configured().size(), 1u);
    EXPECT_EQ(rec.Configured()[0].VirtualIP, "100.64.0.9");
    EXPECT_EQ(rec.Configured()[0].AllowedPrefixes, std::vector<IpPrefix>{ParseIpPrefix("10.1.0.0/16").first});
    EXPECT_EQ(rec.Configured()[0].PeerAllowedPrefixes, std::vector<IpPrefix>{ParseIpPrefix("10.9.0.0/24").first});
  }
  EXPECT_TRUE(log_.contains("Peer svc-a status changed from Peer Not Ready to Peer Ready"));
  EXPECT_TRUE(log_.contains("Calling WgConfigurePeer with peer = svc-a"));
}

TEST_F(PeerInfoTest, ReceivedPeerInfoIsLoggedWithTokenAndPresharedKeyMasked) {
  ASSERT_FALSE(processPeerInfo(module(), PeerInfo()));
  std::string text = log_.text();
  EXPECT_NE(text.find("RCVD PeerInfo: {"), std::string::npos);
  EXPECT_NE(text.find(R"("wg_presharedkey":"*****")"), std::string::npos);
  EXPECT_NE(text.find(R"("token":"*****")"), std::string::npos);
  EXPECT_EQ(text.find("cHNrLXNlY3JldC1wc2stc2VjcmV0LXBzay1zZWNyZXQ="), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
}

TEST_F(PeerInfoTest, AReceivedPeerInfoOfOrdinarySizeIsLoggedWhole) {
  std::string ips = R"("10.200.0.0/24")";
  for (int i = 0; i < 60; ++i) ips += Format(R"(,"10.%d.0.0/16")", i);
  ASSERT_FALSE(processPeerInfo(module(), R"({"cmd":"PeerInfo","msgid":"MSG-1","peer_name":"svc-a","role":"S",)"
                               R"("wg_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","wg_ipaddress":"192.0.2.7",)"
                               R"("vip":"100.64.0.7","allowed_ips":[)" + ips + "]}"));
  const std::string text = log_.text();
  EXPECT_NE(text.find(R"("10.59.0.0/16"])"), std::string::npos) << "the last allowed IP is in the line";
  EXPECT_EQ(text.find("more bytes]"), std::string::npos) << text;
}

TEST_F(PeerInfoTest, ErrorStatusLeavesARefusedPeerInTheTableWithoutConfiguringIt) {
  struct Case {
    std::int64_t status;
    std::string text, want;
  };
  const Case cases[] = {
      {7, "ignored", "Peer Offline"},
      {1, "", "Bad Request"},
      {8, "", "Already Connected"},
      {12, "Quota exceeded", "Quota exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Rebuild();
    EXPECT_FALSE(processPeerInfo(module(), PeerInfo(Format(R"(,"status":%d,"text":"%s")", c.status, c.text))));
    auto peer = peerGet(module(), "svc-a");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->Status(), c.want);
    EXPECT_EQ(peer->Read([](const PeerData& d) { return d.StatusText; }), c.want);
    EXPECT_EQ(peer->Read([](const PeerData& d) { return d.VirtualIP; }), "") << "nothing copied";
  }
  EXPECT_TRUE(recorder_.Calls().empty());
}

TEST_F(PeerInfoTest, KeyChangeKeepsThePreviousKeyUnderTheSameName) {
  ASSERT_FALSE(processPeerInfo(module(), PeerInfo()));
  std::string newKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
  std::string msg = PeerInfo();
  msg.replace(msg.find("AAAAAAAA"), 44, newKey);
  ASSERT_FALSE(processPeerInfo(module(), msg));
  auto peers = PeerList(module());
  ASSERT_EQ(peers.size(), 1u);
  PeerData d = peers[0]->Snapshot();
  EXPECT_EQ(d.Name, "svc-a");
  EXPECT_EQ(d.WgKey, newKey);
  EXPECT_EQ(d.WgPrevKey, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST_F(PeerInfoTest, UpdateReplacesAllowedIPsOpensFirewallAndReconfiguresOnly) {
  ASSERT_FALSE(processPeerInfo(module(), PeerInfo()));
  auto peer = peerGet(module(), "svc-a");
  peer->ChangeStatus(kPeerConnected);
  ActionRecorder& rec = recorder_;
  rec.Clear();

  ASSERT_FALSE(processPeerInfo(module(),
      R"({"cmd":"PeerInfo","msgid":"M","update_peer":true,"peer_name":"svc-a","allowed_ips":["10.5.0.0/16","10.6.0.1"],"vip":"9.9.9.9"})"));
  EXPECT_EQ(rec.Calls(), (Calls{"addUfwRoutes:svc-a", "configurePeer:svc-a"}));
  PeerData d = peer->Snapshot();
  EXPECT_EQ(d.AllowedIPs, (std::vector<std::string>{"10.5.0.0/16", "10.6.0.1"}));
  EXPECT_EQ(d.AllowedPrefixes,
            (std::vector<IpPrefix>{ParseIpPrefix("10.5.0.0/16").first, ParseIpPrefix("10.6.0.1/32").first}));
  EXPECT_EQ(d.VirtualIP, "100.64.0.9") << "only the allowed IPs change";
  EXPECT_EQ(d.Status, kPeerConnected);
}

TEST_F(PeerInfoTest, RefusedMessagesLeaveTheTableAloneAndSayWhy) {
  ASSERT_FALSE(processPeerInfo(module(), PeerInfo()));
  struct Case {
    std::string msg, log;
  };
  const Case cases[] = {
      {R"({"cmd":"PeerInfo","msgid":"M","update_peer":true,"peer_name":"nobody","allowed_ips":["10.5.0.0/16"]})",
       "ERROR: Peerinfo: update for unknown peer \"nobody\" ignored"},
      {PeerInfo(R"(,"status":-3)"), "ERROR: Peerinfo: negative status -3 for peer svc-a ignored"},
      {R"({"cmd":"PeerInfo","msgid":"M","wg_key":"x"})", "ERROR: Peerinfo: missing peername"},
      {R"({"cmd":"PeerInfo","msgid":"M","wg_port":"not a number"})", "ERROR: Error unmarshalling RpcPeerInfo: "},
  };
  ActionRecorder& rec = recorder_;
  rec.Clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_TRUE(processPeerInfo(module(), c.msg));
    EXPECT_TRUE(log_.contains(c.log)) << log_.text();
  }
  EXPECT_TRUE(rec.Calls().empty());
  ASSERT_EQ(PeerList(module()).size(), 1u);
  PeerData d = peerGet(module(), "svc-a")->Snapshot();
  EXPECT_EQ(d.Status, kPeerReady);
  EXPECT_EQ(d.WgPrevKey, "") << "a negative status does not touch the existing peer";
}

TEST_F(PeerInfoTest, SetEndpointPrefersTheWireGuardAddressAndDefaultsThePort) {
  struct Case {
    std::string wgAddr, publicIP;
    std::int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.7", "198.51.100.1", 4000, "192.0.2.7:4000"},
      {"", "198.51.100.1", 0, "198.51.100.1:51820"},
      {"", "", 0, ":51820"},
      {"fd00::1", "", 51820, "fd00::1:51820"},  // not resolvable later: IPv4 only
  };
  for (const Case& c : cases) {
    Peer p;
    p.Update([&](PeerData& d) {
      d.WgIPAddress = c.wgAddr;
      d.PublicIP = c.publicIP;
      d.WgPort = c.port;
    });
    p.SetEndpoint();
    EXPECT_EQ(p.Read([](const PeerData& d) { return d.Endpoint; }), c.want);
  }
}

}  // namespace
}  // namespace veltrane::tunnels::testing
