// One controller connection against the stand-in over real loopback sockets.
#include "controller/ws_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "harness.h"
#include "support/log_capture.h"

namespace veltrane::testing {
namespace {

using controller::kWsConnectFailed;
using controller::kWsConnectionRefused;
using controller::kWsNameNotResolved;
using controller::kWsReceiverClosed;
using controller::veltraneRequest;
using controller::veltraneResponse;
using devcontroller::DevController;
using testing_support::LogCapture;

// Runs wsclient_start on a thread of its own.
struct Running {
  std::future<ConnectionOutcome> outcome;
  Running(Channel& ch, ConnectionSettings s) {
    EXPECT_FALSE(ch.machine.startedConnectionAttempt());
    outcome = std::async(std::launch::async, [&ch, s] { return ch.client.wsclient_start(s); });
  }
  ConnectionOutcome get(std::chrono::milliseconds limit = 5s) {
    if (outcome.wait_for(limit) != std::future_status::ready) ADD_FAILURE() << "connection did not end";
    return outcome.get();
  }
};

std::uint16_t closedPort() {
  DevController probe({});
  return probe.port();  // nothing listens once it is gone
}

TEST(WsClient, PlainAndSecureConnectionsEndGracefullyOnDisconnect) {
  TempFile ca(Pki().caCertPem);
  for (bool secure : {false, true}) {
    Channel ch;
    DevController server(secure ? TlsServer() : DevController::Options{});
    ConnectionSettings s = PlainSettings(server.port(), "localhost");
    s.secure = secure;
    s.caFileName = ca.path;
    LogCapture log;
    Running run(ch, s);
    ASSERT_TRUE(server.WaitForSessions(1, 5s));
    while (!ch.client.connected()) std::this_thread::sleep_for(1ms);
    ch.client.WsDisconnect();
    ConnectionOutcome out = run.get();
    EXPECT_TRUE(out.recoverable);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(ch.machine.state(), controller::kEstablished);
    const std::string url = std::string(secure ? "wss" : "ws") + "://localhost:" + std::to_string(server.port()) + "/socket";
    EXPECT_TRUE(log.contains("INFO: Connected to " + url)) << log.text();
    EXPECT_TRUE(log.contains("Received 'done' web socket signal with value true"));
    if (secure) {
      EXPECT_TRUE(log.contains("Using Secure Websockets (wss)"));
      EXPECT_TRUE(log.contains("Using Root CA from " + ca.path));
    } else {
      EXPECT_TRUE(log.contains("WARNING!!!! Using UNSECURE Websockets (ws)"));
    }
  }
}

TEST(WsClient, DialFailuresGiveTheirCodes) {
  DevController untrusted(TlsServer(devcontroller::TestPki::Make()));
  TempFile ca(Pki().caCertPem);
  DevController::Options silentOpts;
  silentOpts.answerHandshake = false;
  DevController silent(silentOpts);
  struct Case {
    const char* what;
    ConnectionSettings s;
    bool recoverable;
    int code;
  };
  ConnectionSettings unknown = PlainSettings(443, "controller.veltrane.invalid");
  ConnectionSettings tls = PlainSettings(untrusted.port(), "localhost");
  tls.secure = true;
  tls.caFileName = ca.path;
  ConnectionSettings hang = PlainSettings(silent.port());
  hang.handshakeLimit = 200ms;
  for (const Case& c : {Case{"unknown host", unknown, false, kWsNameNotResolved},
                        Case{"refused", PlainSettings(closedPort()), false, kWsConnectionRefused},
                        Case{"certificate from another CA", tls, true, kWsConnectFailed},
                        Case{"silent controller", hang, true, kWsConnectFailed},
                        Case{"port out of range", PlainSettings(70000), true, kWsConnectFailed}}) {
    Channel ch;
    LogCapture log;
    Running run(ch, c.s);
    ConnectionOutcome out = run.get();
    EXPECT_EQ(out.recoverable, c.recoverable) << c.what;
    ASSERT_TRUE(out.error) << c.what;
    EXPECT_EQ(out.error->code, c.code) << c.what << ": " << out.error->text();
    EXPECT_EQ(ch.machine.state(), controller::kEstablishing) << c.what;
    EXPECT_TRUE(log.contains("ERROR: getWSConn() returned nil")) << c.what;
    EXPECT_TRUE(log.contains("ERROR: Error connecting to ")) << c.what;
  }
}

TEST(WsClient, StateMachineThatRefusesTheConnectionEndsItNotRecoverable) {
  Channel ch;  // NotEstablished: no attempt was reported, so "established" is refused
  DevController server({});
  ConnectionOutcome out = ch.client.wsclient_start(PlainSettings(server.port()));
  EXPECT_FALSE(out.recoverable);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, controller::kWsStateRefused);
  EXPECT_EQ(out.error->underlyingError.text(),
            "Invalid state error - Received connectionEstablished() while in NotEstablished state");
  EXPECT_TRUE(server.WaitForSessions(1, 5s));
  EXPECT_TRUE(server.WaitForSessionEnd(5s));  // and the socket is closed
}

TEST(WsClient, ControllerCloseEndsTheConnectionRecoverably) {
  Channel ch;
  DevController server({});
  Running run(ch, PlainSettings(server.port()));
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  ASSERT_TRUE(server.Close(1000));
  ConnectionOutcome out = run.get();
  EXPECT_TRUE(out.recoverable);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, kWsReceiverClosed);
  EXPECT_EQ(out.error->text(), "WebSocketError[code=3 ; underlyingError=Receiver channel closed]");
}

TEST(WsClient, SignalSendsCloseFrameAndEndsWithinASecond) {
  for (bool controllerAnswers : {true, false}) {
    Channel ch;
    DevController::Options o;
    o.read = controllerAnswers;  // a controller that never reads never answers the close
    DevController server(o);
    LogCapture log;
    Running run(ch, PlainSettings(server.port()));
    ASSERT_TRUE(server.WaitForSessions(1, 5s));
    while (!ch.client.connected()) std::this_thread::sleep_for(1ms);
    const auto start = std::chrono::steady_clock::now();
    ch.interrupts.send(SIGTERM);
    ConnectionOutcome out = run.get(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(out.recoverable);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(log.contains("Received SIGINT interrupt signal. Closing all pending connections"));
    if (controllerAnswers) {
      EXPECT_EQ(server.NextCloseCode(2s), std::optional<std::uint16_t>(1000));
      EXPECT_TRUE(log.contains("Receiver Channel Closed! Exiting...."));
    } else {
      EXPECT_TRUE(log.contains("Timeout in closing receiving channel. Exiting...."));
    }
  }
}

TEST(WsClient, SignalDuringASlowHandshakeEndsTheDialAtOnce) {
  for (bool secure : {false, true}) {
    Channel ch;
    DevController::Options o = secure ? TlsServer() : DevController::Options{};
    o.answerHandshake = false;
    DevController silent(o);
    TempFile ca(Pki().caCertPem);
    ConnectionSettings s = PlainSettings(silent.port(), "localhost");
    s.secure = secure;
    s.caFileName = ca.path;
    s.handshakeLimit = 30s;
    Running run(ch, s);
    ASSERT_TRUE(silent.WaitForConnections(1, 5s));
    const auto start = std::chrono::steady_clock::now();
    ch.interrupts.send(SIGTERM);
    ConnectionOutcome out = run.get(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(out.recoverable);
    EXPECT_FALSE(out.error);
  }
}

TEST(WsClient, TwentyFirstRequestWithoutReceiveIsRefusedButKeepalivesGoOut) {
  Channel ch;
  DevController server({});
  Running run(ch, PlainSettings(server.port()));
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  while (!ch.client.connected()) std::this_thread::sleep_for(1ms);
  LogCapture log;
  for (int i = 1; i <= 20; ++i) ASSERT_FALSE(ch.client.SendRequest({Info("MSG-" + std::to_string(i)), nullptr}));
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(server.NextMessage(5s)) << i;

  auto reply = std::make_shared<controller::ReplyQueue>(0);
  ASSERT_FALSE(ch.client.SendRequest({Info("MSG-21"), reply}));
  auto refused = reply->recv_for(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->err.text(), "Unable to send. Too many sends without any receives");
  EXPECT_TRUE(log.contains("ERROR: rpcSend - Unable to send. Too many sends without any receives"));

  auto ka = std::make_shared<rpc::Keepalive>();
  ka->Cmd = "Keepalive";
  ka->MsgId = "MSG-K";
  ka->Token = "tok";
  ASSERT_FALSE(ch.client.SendRequest({ka, nullptr}));
  auto got = server.NextMessage(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, R"({"cmd":"Keepalive","msgid":"MSG-K","token":"tok"})");
  EXPECT_TRUE(log.contains(R"(Send Keepalive 49 bytes '{"cmd":"Keepalive","msgid":"MSG-K","token":"*****"}')"));

  // Any message from the controller makes requests possible again.
  ASSERT_TRUE(server.SendBinary("x"));
  while (ch.handler.seen == 0) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(ch.client.SendRequest({Info("MSG-22"), nullptr}));
  got = server.NextMessage(5s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->data.find("MSG-22"), std::string::npos);
  EXPECT_FALSE(server.NextMessage(50ms));  // MSG-21 was never written
  ch.client.WsDisconnect();
  run.get();
}

TEST(WsClient, ReplyGoesToItsWaiterOnlyAndWaitersWakeWhenTheConnectionEnds) {
  Channel ch;
  DevController server({});
  // The controller answers B only, under B's id, and sends a reply nobody waits for.
  server.SetResponder([](const std::string& text) -> std::vector<std::string> {
    if (text.find("MSG-B") == std::string::npos) return {};
    return {R"({"cmd":"LoginResp","msgid":"MSG-X","status":0})",
            R"({"cmd":"LoginResp","msgid":"MSG-B","status":0,"token":"T"})"};
  });
  Running run(ch, PlainSettings(server.port()));
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  while (!ch.client.connected()) std::this_thread::sleep_for(1ms);
  auto a = std::make_shared<controller::ReplyQueue>(0);
  auto b = std::make_shared<controller::ReplyQueue>(0);
  ASSERT_FALSE(ch.client.SendRequest({Info("MSG-A"), a}));
  ASSERT_FALSE(ch.client.SendRequest({Info("MSG-B"), b}));
  auto gotB = b->recv_for(5s);
  ASSERT_TRUE(gotB);
  EXPECT_FALSE(gotB->err);
  EXPECT_NE(gotB->payload.find(R"("msgid":"MSG-B")"), std::string::npos);
  EXPECT_FALSE(a->recv_for(100ms));
  EXPECT_EQ(ch.client.responseChannels().size(), 1u);  // A still waits

  server.Drop();
  EXPECT_TRUE(run.get().recoverable);
  bool closed = false;
  EXPECT_FALSE(a->try_recv(&closed));
  EXPECT_TRUE(closed);  // A's requester is released, not left waiting
  EXPECT_EQ(ch.client.responseChannels().size(), 0u);
}

TEST(WsClient, BadInputFromTheControllerNeitherCrashesNorStalls) {
  Channel ch;
  DevController server({});
  Running run(ch, PlainSettings(server.port()));
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  while (!ch.client.connected()) std::this_thread::sleep_for(1ms);
  LogCapture log;
  const std::vector<std::string> bad = {
      "not json", "[1,2,3]", "{\"cmd\":\"NoSuchCommand\",\"msgid\":\"MSG-1\"}",
      R"({"cmd":5,"msgid":[]})", R"({"cmd":"LoginResp","msgid":"MSG-1","status":"zero"})",
      std::string(4 * 1024 * 1024, '{'), "",
  };
  for (const auto& m : bad) ASSERT_TRUE(server.Send(m));
  ASSERT_TRUE(server.SendBinary(std::string(1024, '\0')));
  // Still serving: a request is paired with its reply, and a reply is written back.
  server.SetResponder([](const std::string& text) -> std::vector<std::string> {
    if (text.find("MSG-OK") == std::string::npos) return {};
    return {R"({"cmd":"LoginResp","msgid":"MSG-OK"})", R"({"cmd":"Echo","msgid":"MSG-E"})"};
  });
  auto reply = std::make_shared<controller::ReplyQueue>(0);
  ASSERT_FALSE(ch.client.SendRequest({Info("MSG-OK"), reply}));
  auto got = reply->recv_for(10s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->payload.find("MSG-OK"), std::string::npos);
  std::optional<devcontroller::Received> echo;
  while ((echo = server.NextMessage(5s)) && echo->data.find("EchoResp") == std::string::npos) {
  }
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, R"({"cmd":"EchoResp","msgid":"MSG-E","token":"secret-token"})");
  EXPECT_EQ(ch.handler.seen.load(), static_cast<int>(bad.size()) + 3);
  EXPECT_TRUE(log.eventually(R"({"cmd":"EchoResp","msgid":"MSG-E","token":"*****"})"));
  EXPECT_FALSE(log.contains("secret-token"));
  ch.client.WsDisconnect();
  EXPECT_TRUE(run.get().recoverable);
}

TEST(WsClient, ProducerBlockedOnAFullQueueWakesWhenTheConnectionEnds) {
  Channel ch;
  DevController::Options o;
  o.read = false;  // the controller stops reading: writes back up, then the queue fills
  DevController server(o);
  Running run(ch, PlainSettings(server.port()));
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  while (!ch.client.connected()) std::this_thread::sleep_for(1ms);
  auto stats = std::make_shared<rpc::StatsReq>();
  stats->Cmd = "Stats";
  auto entry = std::make_shared<rpc::StatEntry>(rpc::StatEntry{"service-name", "enclave-id", 1, 2});
  stats->Stats.assign(20000, entry);  // about 1 MB on the wire
  LogCapture quiet(logging::kError);  // no megabyte log lines
  std::atomic<int> queued{0};
  std::promise<Error> lastResult;
  std::thread producer([&] {
    for (;;) {
      Error err = ch.client.SendRequest({stats, nullptr});
      if (err) {
        lastResult.set_value(err);
        return;
      }
      ++queued;
    }
  });
  // Wait until the producer is stuck on the full queue.
  int seen = -1;
  while (seen != queued.load()) {
    seen = queued.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(seen, 100);
  server.Drop();
  auto result = lastResult.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const std::string why = result.get().text();
  EXPECT_TRUE(why == "controller connection ended" || why == "no controller connection") << why;
  producer.join();
  EXPECT_TRUE(run.get(10s).recoverable);
}

TEST(WsClient, NoConnectionMeansNoWaiting) {
  Channel ch;
  const auto start = std::chrono::steady_clock::now();
  Error err = ch.client.SendRequest({Info("MSG-1"), nullptr});
  EXPECT_EQ(err.text(), "no controller connection");
  ch.client.WsTerminate();  // kept for the loop, neither hangs nor fails
  ch.client.WsDisconnect();  // the first one wins
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto stop = ch.client.TakePendingStop();
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->fromSignal);
  EXPECT_FALSE(stop->recoverable);
  EXPECT_FALSE(ch.client.TakePendingStop());
}

TEST(WsClient, UseTlsFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool secure;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", true}, Case{"TRUE", true},
                        Case{"True", true}, Case{"t", true}, Case{"0", false}, Case{"false", false},
                        Case{"yes", false}, Case{"on", false}}) {
    if (c.value) {
      setenv("USE_TLS", c.value, 1);
    } else {
      unsetenv("USE_TLS");
    }
    LogCapture log;
    EXPECT_EQ(controller::useTlsFromEnvironment(), c.secure) << (c.value ? c.value : "(unset)");
    if (c.value && *c.value) {
      EXPECT_TRUE(log.contains(std::string("USE_TLS custom configuration found: ") + c.value));
    } else {
      EXPECT_TRUE(log.contains("USE_TLS custom configuration not found, using secure connection by default"));
    }
  }
  unsetenv("USE_TLS");
}

}  // namespace
}  // namespace veltrane::testing
