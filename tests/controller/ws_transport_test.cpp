// The WebSocket transport against the controller stand-in over real loopback sockets.
#include "controller/ws_transport.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "controller/tls_roots.h"
#include "devcontroller/dev_controller.h"
#include "devcontroller/test_pki.h"

namespace veltrane::controller {
namespace {

using namespace std::chrono_literals;
using devcontroller::DevController;
using devcontroller::TestPki;

// A loopback port with nothing listening on it.
std::uint16_t closedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

DialSettings plainTo(std::uint16_t port, std::string host = "127.0.0.1") {
  DialSettings s;
  s.secure = false;
  s.host = std::move(host);
  s.port = port;
  return s;
}

const TestPki& pki() {
  static const TestPki p = TestPki::Make();
  return p;
}

DevController::Options tlsServer(const TestPki& p = pki()) {
  DevController::Options o;
  o.tls = true;
  o.certPem = p.serverCertPem;
  o.keyPem = p.serverKeyPem;
  return o;
}

// Exchanges one message each way over an open connection.
void expectRoundTrip(WsConnection& c, DevController& server) {
  ASSERT_FALSE(c.Write(kTextMessage, R"({"cmd":"Keepalive"})"));
  auto got = server.NextMessage(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, 1);
  EXPECT_EQ(got->data, R"({"cmd":"Keepalive"})");
  ASSERT_TRUE(server.SendBinary(std::string("\x00\x01", 2)));
  WsMessage m;
  ASSERT_FALSE(c.Read(m));
  EXPECT_EQ(m.type, kBinaryMessage);
  EXPECT_EQ(m.data, std::string("\x00\x01", 2));
}

TEST(WsTransport, PlainConnectCarriesTextAndBinaryBothWays) {
  DevController server({});
  auto [conn, err] = WsConnection::Dial(plainTo(server.port()));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(conn->url(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/socket");
  expectRoundTrip(*conn, server);
}

TEST(WsTransport, SecureConnectVerifiesNameAndAddressAgainstTheGivenRoots) {
  DevController server(tlsServer());
  for (std::string host : {"localhost", "127.0.0.1"}) {
    DialSettings s = plainTo(server.port(), host);
    s.secure = true;
    s.rootsPem = pki().caCertPem;
    auto [conn, err] = WsConnection::Dial(s);
    ASSERT_FALSE(err) << host << ": " << err.text();
    EXPECT_EQ(conn->url(), "wss://" + host + ":" + std::to_string(server.port()) + "/socket");
    expectRoundTrip(*conn, server);
  }
}

TEST(WsTransport, SecureConnectRefusesCertificatesThatDoNotChainOrName) {
  DevController server(tlsServer());
  const TestPki other = TestPki::Make();
  const TestPki wrongName = TestPki::Make({"controller.example"}, {});
  DevController misnamed(tlsServer(wrongName));
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string roots;
  };
  for (const Case& c : {Case{"another CA", server.port(), other.caCertPem},
                        Case{"built-in chain", server.port(), std::string(BuiltInCaChain())},
                        Case{"name not in certificate", misnamed.port(), wrongName.caCertPem}}) {
    DialSettings s = plainTo(c.port, "localhost");
    s.secure = true;
    s.rootsPem = c.roots;
    auto [conn, err] = WsConnection::Dial(s);
    EXPECT_FALSE(conn) << c.what;
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.cause, TransportError::Cause::kOther) << c.what;
    EXPECT_NE(err.text().find("tls: failed to verify certificate"), std::string::npos) << err.text();
  }
  EXPECT_EQ(server.sessions(), 0);
}

TEST(WsTransport, DialFailuresAreClassified) {
  struct Case {
    const char* host;
    std::uint16_t port;
    TransportError::Cause cause;
  };
  for (const Case& c : {Case{"controller.veltrane.invalid", 443, TransportError::Cause::kNameNotResolved},
                        Case{"127.0.0.1", closedPort(), TransportError::Cause::kConnectionRefused},
                        Case{"localhost", closedPort(), TransportError::Cause::kConnectionRefused}}) {
    auto [conn, err] = WsConnection::Dial(plainTo(c.port, c.host));
    EXPECT_FALSE(conn);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.cause, c.cause) << c.host << ": " << err.text();
  }
}

TEST(WsTransport, SilentControllerCannotHoldTheOpeningHandshakePastItsLimit) {
  for (bool secure : {false, true}) {
    DevController::Options o = secure ? tlsServer() : DevController::Options{};
    o.answerHandshake = false;
    DevController server(o);
    DialSettings s = plainTo(server.port(), "localhost");
    s.secure = secure;
    s.rootsPem = pki().caCertPem;
    s.handshakeLimit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto [conn, err] = WsConnection::Dial(s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(conn);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.cause, TransportError::Cause::kOther);
    EXPECT_NE(err.text().find("opening handshake not finished within 300ms"), std::string::npos)
        << err.text();
    EXPECT_TRUE(server.WaitForConnections(1, 1s));
    EXPECT_LT(took, 3s);
  }
}

TEST(WsTransport, CloseEndsAPendingReadAndControllerCloseEndsIt) {
  DevController server({});
  {
    auto [conn, err] = WsConnection::Dial(plainTo(server.port()));
    ASSERT_FALSE(err);
    TransportError readErr;
    std::thread reader([&, c = conn] {
      WsMessage m;
      readErr = c->Read(m);
    });
    std::this_thread::sleep_for(50ms);
    conn->Close();
    reader.join();
    EXPECT_TRUE(readErr);
  }
  auto [conn, err] = WsConnection::Dial(plainTo(server.port()));
  ASSERT_FALSE(err);
  ASSERT_TRUE(server.WaitForSessions(2, 5s));
  ASSERT_TRUE(server.Close(1001));
  WsMessage m;
  TransportError readErr = conn->Read(m);
  ASSERT_TRUE(readErr);
  EXPECT_EQ(readErr.text(), "websocket: close received");
}

TEST(WsTransport, CloseFrameCarriesItsStatusCode) {
  DevController server({});
  auto [conn, err] = WsConnection::Dial(plainTo(server.port()));
  ASSERT_FALSE(err);
  std::thread reader([c = conn] {
    WsMessage m;
    while (!c->Read(m)) {
    }
  });
  auto result = conn->StartClose(1000);
  auto closeErr = result->recv_for(5s);
  ASSERT_TRUE(closeErr);
  EXPECT_FALSE(*closeErr) << closeErr->text();
  EXPECT_EQ(server.NextCloseCode(5s), std::optional<std::uint16_t>(1000));
  reader.join();
}

}  // namespace
}  // namespace veltrane::controller
