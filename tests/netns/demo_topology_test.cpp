// The controller stand-in's topology mode over real WebSockets: two fake nodes, written here,
// log in, report themselves and ask for peers the way the daemon does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "devcontroller/dev_controller.h"
#include "devcontroller/session_tokens.h"
#include "devcontroller/topology.h"
#include "devcontroller/topology_controller.h"
#include "rpc/messages.h"
#include "util/json_record.h"

namespace veltrane::devcontroller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kTopology = R"({
  "nodes": [
    {"name": "gw1", "domain": "acme", "password": "gw-secret", "role": "S", "vip": "100.64.0.1"},
    {"name": "laptop", "domain": "acme", "password": "lap-secret", "role": "U", "vip": "100.64.0.2/24"}
  ],
  "services": [{"name": "web", "gateway": "gw1"}, {"name": "db", "gateway": "gw1"}],
  "policies": [
    {"name": "web-http", "service": "web", "allowed_ips": "10.10.0.0/24", "nodes": ["laptop"]},
    {"name": "web-ssh", "service": "web", "allowed_ips": "tcp-10.10.1.0/24:22", "nodes": ["laptop"]},
    {"name": "db-sql", "service": "db", "allowed_ips": "10.20.0.0/24", "nodes": []}
  ],
  "terminate_peer_timeout": 120
})";

// A node as the daemon would be one: a WebSocket client sending records, reading records.
class FakeNode {
 public:
  explicit FakeNode(std::uint16_t port) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};  // a missing message fails the test instead of hanging it
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("127.0.0.1", "/socket");
  }
  template <class T>
  void send(const T& rec) {
    ws_.text(true);
    ws_.write(asio::buffer(json::Encode(rec)));
  }
  // The next message, which must have command `cmd`, decoded as T.
  template <class T>
  T expect(const std::string& cmd) {
    beast::flat_buffer buf;
    ws_.read(buf);
    const std::string text = beast::buffers_to_string(buf.data());
    T rec;
    EXPECT_FALSE(json::Decode(text, rec)) << text;
    rpc::CommonHeader h;
    json::Decode(text, h);
    EXPECT_EQ(h.Cmd, cmd) << text;
    return rec;
  }
  // `presented`: the token of an earlier login, as the daemon sends after a lost connection.
  rpc::LoginResp login(const std::string& name, const std::string& domain, const std::string& pass,
                       const std::string& presented = {}) {
    rpc::LoginReq req;
    req.Cmd = "LoginReq";
    req.MsgId = "MSG-login-" + name;
    req.Token = presented;
    req.Name = name;
    req.Domain = domain;
    req.Password = pass;
    send(req);
    auto resp = expect<rpc::LoginResp>("LoginResp");
    EXPECT_EQ(resp.MsgId, req.MsgId);
    token = resp.Token;
    return resp;
  }
  rpc::ClientInfoReq info(const std::string& wgKey, std::int64_t port, const std::string& publicIp,
                          std::vector<std::string> localIps) {
    rpc::ClientInfoReq req;
    req.Cmd = "ClientInfo";
    req.MsgId = "MSG-info";
    req.Token = token;
    req.WgKey = wgKey;
    req.WgPort = port;
    req.PublicIP = publicIp;
    req.LocalIPs = std::move(localIps);
    return req;
  }
  // Reports itself and reads ClientParams and the ClientReady notification that follows.
  rpc::ClientParamsResponse report(const rpc::ClientInfoReq& req) {
    send(req);
    auto params = expect<rpc::ClientParamsResponse>("ClientParams");
    EXPECT_EQ(params.MsgId, req.MsgId);
    auto ready = expect<rpc::ClientNotify>("ClientNotify");
    EXPECT_EQ(ready.NotifyType, "ClientReady");
    return params;
  }
  rpc::PeerInfoReq peerInfoReq(const std::string& service) {
    rpc::PeerInfoReq req;
    req.Cmd = "PeerInfoReq";
    req.MsgId = "MSG-peer-" + service;
    req.Token = token;
    req.App.Service = service;
    req.App.AllowedIPs = "0.0.0.0/0";  // what a node asks for never widens its policy
    return req;
  }

  std::string token;

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

const std::string kGwKey = "R2F0ZXdheUtleUdhdGV3YXlLZXlHYXRld2F5S2V5R2E=";
const std::string kLaptopKey = "TGFwdG9wS2V5TGFwdG9wS2V5TGFwdG9wS2V5TGFwdG8=";

class TopologyTest : public ::testing::Test {
 protected:
  TopologyTest() {
    Topology t;
    Error e = ParseTopology(kTopology, t);
    EXPECT_FALSE(e) << e.text();
    controller = std::make_unique<TopologyController>(t, server);
  }
  DevController server{DevController::Options{}};
  std::unique_ptr<TopologyController> controller;
};

TEST_F(TopologyTest, LoginChecksNameDomainAndPassword) {
  struct Case {
    const char *name, *domain, *pass;
    std::int64_t status;
  } cases[] = {
      {"laptop", "acme", "lap-secret", 0},
      {"laptop", "acme", "gw-secret", 3},  // another node's password
      {"laptop", "other", "lap-secret", 3},
      {"nobody", "acme", "lap-secret", 3},
      {"laptop", "acme", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.domain + "/" + c.pass);
    FakeNode node(server.port());
    const rpc::LoginResp r = node.login(c.name, c.domain, c.pass);
    EXPECT_EQ(r.Status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.Token.size(), 32u);
      EXPECT_EQ(r.WgControllerKey, controller->controllerPublicKey());
      EXPECT_EQ(r.WgControllerKey.size(), 44u);
      EXPECT_EQ(r.VirtualIP, "100.64.0.2/24");
    } else {
      EXPECT_EQ(r.StatusText, "Login Failed");
      EXPECT_TRUE(r.Token.empty());
      EXPECT_TRUE(r.WgControllerKey.empty());
    }
  }
}

TEST_F(TopologyTest, ClientParamsCarryTheNodesVipAndPolicies) {
  FakeNode laptop(server.port());
  laptop.login("laptop", "acme", "lap-secret");
  const auto params = laptop.report(laptop.info(kLaptopKey, 51821, "", {"10.99.0.3/24"}));
  EXPECT_EQ(params.Status, 0);
  EXPECT_EQ(params.VirtualIP, "100.64.0.2/24");
  EXPECT_EQ(params.TerminatePeerTimeoutSeconds, 120);
  ASSERT_EQ(params.Policies.size(), 2u);
  EXPECT_EQ(params.Policies[0]->Name, "web-http");
  EXPECT_EQ(params.Policies[0]->Service, "web");
  EXPECT_EQ(params.Policies[0]->AllowedIPs, "10.10.0.0/24");
  EXPECT_EQ(params.Policies[1]->Name, "web-ssh");
  EXPECT_EQ(params.Policies[1]->AllowedIPs, "tcp-10.10.1.0/24:22");
}

TEST_F(TopologyTest, RequestsWithoutTheSessionsTokenAreRefused) {
  FakeNode laptop(server.port());
  FakeNode other(server.port());
  other.login("gw1", "acme", "gw-secret");
  laptop.login("laptop", "acme", "lap-secret");
  for (const std::string& token : std::vector<std::string>{"", "0123", other.token}) {
    SCOPED_TRACE(token);
    auto info = laptop.info(kLaptopKey, 51821, "", {});
    info.Token = token;
    laptop.send(info);
    const auto params = laptop.expect<rpc::ClientParamsResponse>("ClientParams");
    EXPECT_EQ(params.Status, 5);
    EXPECT_TRUE(params.VirtualIP.empty());
    auto req = laptop.peerInfoReq("web");
    req.Token = token;
    laptop.send(req);
    EXPECT_EQ(laptop.expect<rpc::PeerInfoResp>("PeerInfo").Status, 5);
  }
}

TEST_F(TopologyTest, PeerInfoConfiguresBothEnds) {
  FakeNode gw(server.port());
  gw.login("gw1", "acme", "gw-secret");
  const auto gwParams = gw.report(gw.info(kGwKey, 51820, "", {"127.0.0.1/8", "100.64.0.1/24", "10.99.0.2/24"}));
  EXPECT_TRUE(gwParams.Policies.empty());
  FakeNode laptop(server.port());
  laptop.login("laptop", "acme", "lap-secret");
  laptop.report(laptop.info(kLaptopKey, 51821, "198.51.100.7", {"10.99.0.3/24"}));

  laptop.send(laptop.peerInfoReq("web"));
  const auto toClient = laptop.expect<rpc::PeerInfoResp>("PeerInfo");
  EXPECT_EQ(toClient.Status, 0);
  EXPECT_EQ(toClient.MsgId, "MSG-peer-web");
  EXPECT_EQ(toClient.PeerName, "web");
  EXPECT_EQ(toClient.EnclaveId, "eid-gw1");
  EXPECT_EQ(toClient.Role, "S");
  EXPECT_TRUE(toClient.Initiate);
  EXPECT_EQ(toClient.WgKey, kGwKey);
  EXPECT_EQ(toClient.WgIPAddress, "10.99.0.2");  // first local address that is neither loopback nor the vip
  EXPECT_EQ(toClient.WgPort, 51820);
  EXPECT_EQ(toClient.VirtualIP, "100.64.0.1");
  const std::vector<std::string> allowed{"10.10.0.0/24", "tcp-10.10.1.0/24:22"};
  EXPECT_EQ(toClient.AllowedIPs, allowed);

  const auto toGw = gw.expect<rpc::PeerInfoResp>("PeerInfo");
  EXPECT_EQ(toGw.Status, 0);
  EXPECT_EQ(toGw.PeerName, "laptop");
  EXPECT_EQ(toGw.Role, "U");
  EXPECT_FALSE(toGw.Initiate);
  EXPECT_EQ(toGw.WgKey, kLaptopKey);
  EXPECT_EQ(toGw.WgIPAddress, "198.51.100.7");  // the public address comes first
  EXPECT_EQ(toGw.WgPort, 51821);
  EXPECT_EQ(toGw.VirtualIP, "100.64.0.2");  // without the prefix length
  EXPECT_EQ(toGw.AllowedIPs, allowed);

  // A service the node holds no policy for.
  laptop.send(laptop.peerInfoReq("db"));
  const auto denied = laptop.expect<rpc::PeerInfoResp>("PeerInfo");
  EXPECT_EQ(denied.Status, 2);
  EXPECT_EQ(denied.PeerName, "db");
  EXPECT_TRUE(denied.WgKey.empty());
}

TEST_F(TopologyTest, OfflineGatewayIsReportedAndAnnouncedWhenItComes) {
  FakeNode laptop(server.port());
  laptop.login("laptop", "acme", "lap-secret");
  laptop.report(laptop.info(kLaptopKey, 51821, "", {"10.99.0.3/24"}));
  laptop.send(laptop.peerInfoReq("web"));
  const auto offline = laptop.expect<rpc::PeerInfoResp>("PeerInfo");
  EXPECT_EQ(offline.Status, 7);
  EXPECT_EQ(offline.StatusText, "Peer Offline");
  EXPECT_EQ(offline.PeerName, "web");

  FakeNode gw(server.port());
  gw.login("gw1", "acme", "gw-secret");
  gw.report(gw.info(kGwKey, 51820, "", {"10.99.0.2/24"}));
  const auto online = laptop.expect<rpc::ClientNotify>("ClientNotify");
  EXPECT_EQ(online.NotifyType, "ServiceOnline");
  EXPECT_EQ(online.ServiceName, "web");
}

TEST_F(TopologyTest, ControlLinesReachTheNamedNode) {
  FakeNode gw(server.port());
  gw.login("gw1", "acme", "gw-secret");
  gw.report(gw.info(kGwKey, 51820, "", {"10.99.0.2/24"}));
  FakeNode laptop(server.port());
  laptop.login("laptop", "acme", "lap-secret");
  laptop.report(laptop.info(kLaptopKey, 51821, "", {"10.99.0.3/24"}));

  EXPECT_EQ(controller->Control("notify laptop PeerOffline web eid-gw1"), "");
  const auto n = laptop.expect<rpc::ClientNotify>("ClientNotify");
  EXPECT_EQ(n.NotifyType, "PeerOffline");
  EXPECT_EQ(n.ServiceName, "web");
  EXPECT_EQ(n.EnclaveId, "eid-gw1");

  EXPECT_EQ(controller->Control("disconnect-peers gw1 laptop"), "");
  EXPECT_EQ(gw.expect<rpc::DisconnectionReq>("DisconnectPeersReq").WgKey, kLaptopKey);

  EXPECT_EQ(controller->Control(R"(send gw1 {"cmd":"Error","msgid":"x","status":4})"), "");
  EXPECT_EQ(gw.expect<rpc::CommonHeader>("Error").Status, 4);

  EXPECT_EQ(controller->Control("disconnect laptop"), "");
  laptop.expect<rpc::DisconnectionReq>("DisconnectDevice");

  EXPECT_NE(controller->Control("disconnect nobody"), "");
  EXPECT_NE(controller->Control("reboot laptop"), "");
}

TEST(TopologyParse, RejectsInconsistentTopologies) {
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"not json", "{"},
      {"role", R"({"nodes":[{"name":"a","domain":"d","password":"p","role":"X","vip":"1.1.1.1"}]})"},
      {"missing password", R"({"nodes":[{"name":"a","domain":"d","role":"U","vip":"1.1.1.1"}]})"},
      {"duplicate node", R"({"nodes":[{"name":"a","domain":"d","password":"p","role":"U","vip":"1.1.1.1"},
                                      {"name":"a","domain":"d","password":"p","role":"U","vip":"1.1.1.2"}]})"},
      {"client as gateway", R"({"nodes":[{"name":"a","domain":"d","password":"p","role":"U","vip":"1.1.1.1"}],
                                "services":[{"name":"s","gateway":"a"}]})"},
      {"unknown service", R"({"policies":[{"name":"p","service":"s"}]})"},
      {"unknown node", R"({"nodes":[{"name":"g","domain":"d","password":"p","role":"S","vip":"1.1.1.1"}],
                           "services":[{"name":"s","gateway":"g"}],
                           "policies":[{"name":"p","service":"s","nodes":["ghost"]}]})"},
  };
  for (const Case& c : cases) {
    Topology t;
    EXPECT_TRUE(ParseTopology(c.text, t)) << c.what;
  }
  Topology t;
  ASSERT_FALSE(ParseTopology(kTopology, t));
  EXPECT_EQ(t.nodes[0].eid, "eid-gw1");
  EXPECT_EQ(t.policiesOf("laptop").size(), 2u);
}

TEST_F(TopologyTest, ALoginPresentingItsTokenKeepsIt) {
  std::string first;
  {
    FakeNode laptop(server.port());
    first = laptop.login("laptop", "acme", "lap-secret").Token;
  }
  FakeNode again(server.port());
  EXPECT_EQ(again.login("laptop", "acme", "lap-secret", first).Token, first);
  // Another node's token, or a made-up one, is not a session of this node.
  FakeNode gw(server.port());
  const std::string gwToken = gw.login("gw1", "acme", "gw-secret").Token;
  for (const std::string& presented : {gwToken, std::string(32, 'a'), std::string()}) {
    SCOPED_TRACE(presented);
    FakeNode other(server.port());
    const std::string got = other.login("laptop", "acme", "lap-secret", presented).Token;
    EXPECT_EQ(got.size(), 32u);
    EXPECT_NE(got, first);
    first = got;  // the latest login's token is now the node's
  }
  // The token is no way around the password.
  FakeNode intruder(server.port());
  EXPECT_EQ(intruder.login("laptop", "acme", "wrong", first).Status, 3);
}

// A stand-in restarted on the same token file recognises the tokens of its previous run.
TEST(SessionTokensFile, TokensOutliveTheProcess) {
  char dir[] = "/tmp/vt-tokens-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/tokens";
  SessionTokens::Issued laptop, gw;
  {
    SessionTokens run1;
    ASSERT_FALSE(SessionTokens::Open(file, run1));  // no file yet: empty
    ASSERT_FALSE(run1.Login("laptop", "", laptop));
    ASSERT_FALSE(run1.Login("gw1", "", gw));
    EXPECT_FALSE(laptop.resumed);
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SessionTokens run2;
  ASSERT_FALSE(SessionTokens::Open(file, run2));
  SessionTokens::Issued again;
  ASSERT_FALSE(run2.Login("laptop", laptop.token, again));
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(again.token, laptop.token);
  ASSERT_FALSE(run2.Login("gw1", laptop.token, again));  // the laptop's token is not gw1's
  EXPECT_FALSE(again.resumed);
  EXPECT_NE(again.token, gw.token);

  std::ofstream(file) << "laptop\n";  // a damaged file is reported, not half read
  SessionTokens run3;
  EXPECT_EQ(SessionTokens::Open(file, run3).text(), file + ":1: want \"NODE TOKEN\"");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltrane::devcontroller
