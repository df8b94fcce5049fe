// Who may change the node over the loopback API: the caller's uid as the kernel reports it for a
// real loopback connection, the operators' group, and the header no foreign page can send.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include "logging/logger.h"
#include "web/caller_identity.h"
#include "web/control_rights.h"
#include "web/fake_node.h"
#include "web/http_client.h"
#include "web/server.h"

namespace veltrane::web {
namespace {

using testing::Answer;
using testing::FakeNode;
using testing::Get;
using testing::Headers;

constexpr uid_t kNobody = 65534;

// A GET whose client socket belongs to `uid`: the socket's owner is the file-system uid of the
// thread that creates it, which is what the kernel reports for it.
Answer GetAs(uid_t uid, std::uint16_t port, const std::string& target, Headers headers = {},
             const std::string& address = "127.0.0.1") {
  ::setfsuid(uid);
  Answer a = Get(port, target, std::move(headers), address);
  ::setfsuid(0);
  return a;
}

class ControlAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own sockets as another user";
  }
  void start(std::string group) {
    ServerOptions o;
    o.controlGroup = std::move(group);
    server = std::make_unique<WebServer>(node, o);
    ASSERT_FALSE(server->Start()) << "listen";
    port = server->port();
  }
  void TearDown() override {
    node.release();
    server.reset();
    logging::VeltraneLogLevel = logging::kInfo;
  }

  FakeNode node;
  std::unique_ptr<WebServer> server;
  std::uint16_t port = 0;
};

TEST(CallerIdentity, KernelNamesTheOwnerOfTheCallersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own sockets as another user";
  namespace asio = boost::asio;
  for (const char* address : {"127.0.0.1", "::1"}) {
    asio::io_context ioc;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor acceptor(ioc);
    asio::ip::tcp::endpoint at(asio::ip::make_address(address), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (ec) continue;  // no IPv6 loopback here
    acceptor.listen();
    for (uid_t uid : {uid_t{0}, kNobody, uid_t{4242}}) {
      ::setfsuid(uid);
      asio::ip::tcp::socket client(ioc);
      client.connect(acceptor.local_endpoint());
      ::setfsuid(0);
      asio::ip::tcp::socket served = acceptor.accept();
      EXPECT_EQ(tcpPeerUid(served.local_endpoint(), served.remote_endpoint()), uid) << address;
      auto gone = served.remote_endpoint();
      auto local = served.local_endpoint();
      // A caller that closes its socket right after sending leaves an orphan, which the kernel
      // reports as root's: it must name no one, or any user could pass for root.
      client.close();
      EXPECT_EQ(tcpPeerUid(local, gone), std::nullopt) << address << " orphaned, uid " << uid;
      served.close();
      EXPECT_EQ(tcpPeerUid(local, gone), std::nullopt) << address << " time-wait, uid " << uid;
    }
  }
}

TEST(ControlRightsTable, RootAndGroupMembers) {
  if (::getgrnam("nogroup") == nullptr) GTEST_SKIP() << "no group nogroup";
  struct Case {
    std::string group;
    uid_t uid;
    bool allowed;
  } cases[] = {
      {"veltrane-no-such-group", 0, true},
      {"", 0, true},
      {"veltrane-no-such-group", kNobody, false},
      {"", kNobody, false},
      {"nogroup", kNobody, true},   // nobody's primary group
      {"root", kNobody, false},
      {"nogroup", 4242, false},     // a uid without a user entry
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ControlRights(c.group).mayChange(c.uid), c.allowed) << c.group << " uid " << c.uid;
  }
  EXPECT_EQ(ControlRights("veltrane").refusal(), "permission denied: run as root or as a member of group veltrane");
}

TEST_F(ControlAccessTest, StateChangesNeedRightsAndTheHeaderReadsDoNot) {
  start("veltrane-no-such-group");
  const std::string refusal = "permission denied: run as root or as a member of group veltrane-no-such-group\n";
  struct Case {
    uid_t uid;
    bool header;
    int status;
    std::string body;  // "" when the answer is the route's own
  } cases[] = {
      {kNobody, true, 403, refusal},
      {kNobody, false, 403, "forbidden: a request that changes the node must carry the X-Veltrane-Request header\n"},
      {0, false, 403, "forbidden: a request that changes the node must carry the X-Veltrane-Request header\n"},
      {0, true, 200, ""},
  };
  for (const char* address : {"127.0.0.1", "::1"}) {
    for (const Case& c : cases) {
      for (std::string target : {"/api/disconnect", "/api/logout", "/api/set?log=verbose"}) {
        int disconnects = node.disconnects, logouts = node.logouts;
        Headers h;
        if (!c.header) h.push_back({"X-Veltrane-Request", ""});
        Answer a = GetAs(c.uid, port, target, h, address);
        if (!a.error.empty() && std::string(address) == "::1") break;  // no IPv6 loopback
        std::string what = target + " uid " + std::to_string(c.uid) + (c.header ? " with" : " without") + " header";
        EXPECT_EQ(a.status, c.status) << what << " " << a.error;
        if (!c.body.empty()) EXPECT_EQ(a.body, c.body) << what;
        if (c.status == 403) {
          EXPECT_EQ(node.disconnects, disconnects) << what;
          EXPECT_EQ(node.logouts, logouts) << what;
          EXPECT_EQ(logging::VeltraneLogLevel.load(), logging::kInfo) << what;
        }
      }
      logging::VeltraneLogLevel = logging::kInfo;
    }
    // Reading stays open to every local user, with or without the header.
    for (std::string target : {"/api/status", "/api/peers", "/peers", "/metrics"}) {
      Answer a = GetAs(kNobody, port, target, {{"X-Veltrane-Request", ""}}, address);
      if (!a.error.empty()) continue;
      EXPECT_EQ(a.status, 200) << target;
    }
  }
  EXPECT_GE(node.disconnects, 1);
}

TEST_F(ControlAccessTest, MembersOfTheConfiguredGroupMayChangeTheNode) {
  start("nogroup");  // nobody's primary group
  EXPECT_EQ(GetAs(kNobody, port, "/api/disconnect").status, 200);
  EXPECT_EQ(node.disconnects, 1);
  EXPECT_EQ(GetAs(4242, port, "/api/disconnect").status, 403);
  EXPECT_EQ(node.disconnects, 1);
}

}  // namespace
}  // namespace veltrane::web
