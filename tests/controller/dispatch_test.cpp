// Routing, pairing, FQDN resolution and notifications, against the stand-in over real sockets.
#include "controller/dispatch.h"

#include <gtest/gtest.h>

#include "core/notifications.h"
#include "dispatch_session.h"
#include "support/log_capture.h"

namespace veltrane::testing {
namespace {

using testing_support::LogCapture;

// Shared setup for the dispatcher tests. The member order matters: `ports` keeps a reference to
// `calls`, so `calls` has to be built first and destroyed last. `node` comes before both and puts
// the global configuration back when the test ends, so a test may change `core::Config` freely.
class Dispatch : public ::testing::Test {
 protected:
  NodeSetup node;
  CallLog calls;
  RecordingPorts ports{calls};  // a test that needs peers or another key makes its own
};

// Sends one message per command over a single connection and checks three effects: the calls made
// through the ports, the lines logged, and the replies written. The message without a "cmd" must
// pass with no call and leave the connection usable for the next case.
TEST_F(Dispatch, EveryCommandReachesItsHandler) {
  // NodeSetup gives the node role "U", under which DisconnectPeersReq is refused with a log line.
  // Role "S" is needed for the TerminatePeersFromAdapter case.
  core::Config.Client.Role = "S";
  LogCapture log;
  Session s(false, ports);
  s.Start();
  struct Case {
    std::string msg;
    std::vector<std::string> calls;
    std::string logged;  // "" : nothing particular
  } cases[] = {
      {R"({"cmd":"PeerInfo","msgid":"a"})", {"processPeerInfo"}, ""},
      {R"({"cmd":"LoginResp","msgid":"a","status":0})", {}, ""},
      {R"({"cmd":"LogoutResp","msgid":"a","status":5,"text":"Invalid Token"})", {}, "Logout Failed: 5 Invalid Token"},
      {R"({"cmd":"ClientParams","msgid":"a","vip":"100.64.0.3"})",
       {"ConfigureInterface 100.64.0.3", "ConfigureWgControllerKey ", "cleanPeersProcess"},
       ""},
      {R"({"cmd":"ClientNotify","msgid":"a","notify_type":"ClientReady"})", {}, "INFO: ClientReady Notification"},
      {R"({"cmd":"DisconnectPeersReq","msgid":"a","wg_key":"K="})", {"TerminatePeersFromAdapter K="}, ""},
      {R"({"cmd":"Rekey","msgid":"a"})", {}, "ERROR: Unknown Request Type Rekey"},
      {R"({"cmd":"AuthBrokerLoginX","msgid":"a"})", {}, "ERROR: Unknown Request Type AuthBrokerLoginX"},
      {R"({"msgid":"a"})", {}, ""},
  };
  for (const Case& c : cases) {
    // The barrier inside SendAndSettle is answered only after the message has been handled, so the
    // call log can be read without a race.
    ASSERT_TRUE(s.SendAndSettle(c.msg)) << c.msg;
    // `take` also empties the log, so each case is compared with its own calls only. The
    // ClientParams message carries no key, which is why its expected key call ends in a space
    // followed by nothing.
    EXPECT_EQ(calls.take(), c.calls) << c.msg;
    if (!c.logged.empty()) EXPECT_TRUE(log.contains(c.logged)) << c.msg;
  }
  // Without a broker the node answers its requests itself: status 4.
  struct Broker {
    // Only the login request has a reply with a name of its own; the other three are answered
    // under the command they came with, so both names are listed.
    std::string cmd, replyCmd;
  } broker[] = {{"AuthBrokerLogin", "AuthBrokerLoginResp"},
                {"AuthBrokerEnable", "AuthBrokerEnable"},
                {"AuthBrokerDisable", "AuthBrokerDisable"},
                {"AuthBrokerGetUserList", "AuthBrokerGetUserList"}};
  for (const Broker& b : broker) {
    ASSERT_TRUE(s.server.Send(R"({"cmd":")" + b.cmd + R"(","msgid":"b-1"})"));
    auto r = s.Next(b.replyCmd);
    ASSERT_TRUE(r) << b.cmd;
    EXPECT_EQ((*r)["status"], 4) << b.cmd;
    EXPECT_EQ((*r)["msgid"], "b-1") << b.cmd;
    EXPECT_TRUE((*r)["text"].is_string()) << b.cmd;
  }
  EXPECT_TRUE(s.ch.client.connected());

  // "Error" ends the connection gracefully.
  ASSERT_TRUE(s.server.Send(R"({"cmd":"Error","msgid":"e","status":4,"text":"Internal Failure"})"));
  // No barrier is sent after "Error", since the connection is ending and might not answer it; the
  // result of the run is awaited instead. A graceful end means recoverable and without an error.
  ConnectionOutcome out = s.Wait();
  EXPECT_TRUE(out.recoverable);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(log.contains("ERROR: RCVD ERROR message: 4 Internal Failure"));
}

// A broker given to the dispatcher gets each of its requests; a reply it defers is not written.
TEST_F(Dispatch, BrokerRequestsGoToTheGivenBroker) {
  // Answers three of the requests at once and defers the fourth, noting each in the shared call
  // log. It is declared ahead of the session because the dispatcher is handed a pointer to it.
  struct FakeBroker : controller::BrokerHandler {
    CallLog& log;
    explicit FakeBroker(CallLog& l) : log(l) {}
    std::optional<boost::json::value> Reply(const char* what, const std::string& msg) {
      log.add(what);
      return boost::json::object{{"cmd", std::string(what) + "Resp"}, {"msgid", Parse(msg)["msgid"]}, {"status", 0}};
    }
    std::optional<boost::json::value> processAuthBrokerEnable(const std::string& m) override { return Reply("Enable", m); }
    std::optional<boost::json::value> processAuthBrokerDisable(const std::string& m) override { return Reply("Disable", m); }
    std::optional<boost::json::value> processAuthBrokerLogin(const std::string& m) override { return Reply("Login", m); }
    std::optional<boost::json::value> processAuthBrokerGetUserList(const std::string&) override {
      log.add("GetUserList");
      return std::nullopt;  // answered later through the sender
    }
  } fake(calls);
  Session s(false, ports, &fake);
  s.Start();
  // There is no reply to wait for here, so the barrier is what shows that the request has been
  // handled.
  ASSERT_TRUE(s.SendAndSettle(R"({"cmd":"AuthBrokerGetUserList","msgid":"u"})"));
  for (const char* what : {"Login", "Enable", "Disable"}) {
    ASSERT_TRUE(s.server.Send(R"({"cmd":"AuthBroker)" + std::string(what) + R"(","msgid":"m-)" + what + R"("})"));
    auto r = s.Next(std::string(what) + "Resp");
    ASSERT_TRUE(r) << what;
    EXPECT_EQ((*r)["msgid"], ("m-" + std::string(what)).c_str());
  }
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"GetUserList", "Login", "Enable", "Disable"}));
  // Next looks through the messages already read before it waits for new ones, so a reply written
  // at any point since the request would be found here, not only one arriving within the 200 ms.
  EXPECT_FALSE(s.Next("AuthBrokerGetUserList", 200ms)) << "a deferred reply is not written";
}

TEST_F(Dispatch, DisconnectDeviceEndsTheConnectionNotRecoverable) {
  LogCapture log;
  Session s(false, ports);
  s.Start();
  // A number where the key text belongs makes decoding fail. The node must then log and stay
  // connected, while the same command without the field, sent below, is valid and ends the
  // connection.
  ASSERT_TRUE(s.SendAndSettle(R"({"cmd":"DisconnectDevice","msgid":"d","wg_key":7})"));
  EXPECT_TRUE(log.contains("ERROR: Unable to disconnect. Message unmarshall error."));
  EXPECT_TRUE(s.ch.client.connected());
  EXPECT_TRUE(calls.take().empty()) << "a request that does not decode keeps the saved state";
  ASSERT_TRUE(s.server.Send(R"({"cmd":"DisconnectDevice","msgid":"d"})"));
  ConnectionOutcome out = s.Wait();
  EXPECT_FALSE(out.recoverable);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(calls.take(), std::vector<std::string>{"ForgetSavedState"}) << "the controller's last word";
  EXPECT_TRUE(log.contains("INFO: Terminate Called"));
}

// The same message that ends peers under role "S" in EveryCommandReachesItsHandler must make no
// call under the fixture's role "U", only log an error.
TEST_F(Dispatch, DisconnectPeersOnAClientChangesNothing) {
  LogCapture log;
  Session s(false, ports);
  s.Start();
  ASSERT_TRUE(s.SendAndSettle(R"({"cmd":"DisconnectPeersReq","msgid":"a","wg_key":"K="})"));
  EXPECT_TRUE(calls.take().empty());
  EXPECT_TRUE(log.contains("ERROR: DisconnectPeers message sent erroneously to an adapter."));
}

TEST_F(Dispatch, RepliesArePairedOnlyWithTheirWaiter) {
  Session s(false, ports);
  s.Start();
  auto& table = s.ch.client.responseChannels();
  auto first = std::make_shared<controller::ReplyQueue>(0);
  auto second = std::make_shared<controller::ReplyQueue>(0);
  auto fqdn = std::make_shared<controller::ReplyQueue>(0);
  table.Register("MSG-1", first);
  table.Register("MSG-2", second);
  table.Register("MSG-3", fqdn);
  // The receive runs on its own thread so that a waiter can be present when the reply comes in;
  // this thread goes on to send it.
  auto got = std::async(std::launch::async, [&] { return second->recv_for(5s); });
  ASSERT_TRUE(s.server.Send(R"({"cmd":"LoginResp","msgid":"MSG-2","token":"t"})"));
  auto reply = got.get();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->payload.find("MSG-2"), std::string::npos);
  // MSG-1 was registered first but gets nothing, so replies are matched by "msgid" and not by
  // order of registration.
  EXPECT_FALSE(first->try_recv());

  // A request with its own reply is not paired; an unknown command is.
  ASSERT_TRUE(s.server.Send(R"({"cmd":"ResolveFqdns","msgid":"MSG-3","fqdns":[]})"));
  // Once this answer is seen the request has been handled, although its "msgid" equals a
  // registered one. The size check below then shows that MSG-3 was left in the table.
  ASSERT_TRUE(s.Next("FqndResolResp"));
  auto unknown = std::async(std::launch::async, [&] { return first->recv_for(5s); });
  ASSERT_TRUE(s.server.Send(R"({"cmd":"Whatever","msgid":"MSG-1"})"));
  ASSERT_TRUE(unknown.get());
  // Three waiters were registered; the replies for MSG-2 and MSG-1 each removed one, which leaves
  // 3 - 2 = 1.
  EXPECT_EQ(table.size(), 1u) << "MSG-3 still waits";
  EXPECT_TRUE(table.Take("MSG-3"));

  // A binary message gets no reply but counts as a sign of life.
  s.ch.clientData.SendCountSinceLastRecv = 7;
  ASSERT_TRUE(s.server.SendBinary("\x01\x02"));
  ASSERT_TRUE(s.Settle());
  EXPECT_EQ(s.ch.clientData.SendCountSinceLastRecv, 0);
  EXPECT_NE(s.ch.clientData.Snapshot().LastRecvTime, core::TimePoint{});
}

TEST_F(Dispatch, FqdnRequestsAreAnsweredForEveryDistinctName) {
  LogCapture log;
  Session s(false, ports);
  s.Start();
  ASSERT_TRUE(s.server.Send(
      R"({"cmd":"ResolveFqdns","msgid":"r1","token":"tk","serviceName":"svc","domainName":"dom",)"
      R"("fqdns":["localhost","nothing.invalid","localhost","127.0.0.1"]})"));
  auto r = s.Next("FqndResolResp");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["msgid"], "r1");
  EXPECT_EQ((*r)["token"], "tk");
  // The request named "svc" and "dom", yet both fields come back empty; only "msgid" and "token"
  // are echoed.
  EXPECT_EQ((*r)["serviceName"], "");
  EXPECT_EQ((*r)["domainName"], "");
  // A successful answer leaves out "status" and "text" altogether instead of sending a zero and an
  // empty text.
  EXPECT_FALSE(r->contains("status"));
  EXPECT_FALSE(r->contains("text"));
  auto& pairs = (*r)["fqdns"].as_array();
  ASSERT_EQ(pairs.size(), 3u) << "a repeated name is answered once";
  std::map<std::string, boost::json::array> byName;
  // Indexed by name so that the checks do not depend on the order in which the answers are listed.
  for (auto& p : pairs) byName[std::string(p.at("fqdn").as_string())] = p.at("ipaddr").as_array();
  ASSERT_TRUE(byName.count("localhost"));
  // Searched for rather than compared as a whole, because localhost may also resolve to other
  // addresses, such as the IPv6 loopback.
  EXPECT_NE(std::find(byName["localhost"].begin(), byName["localhost"].end(), boost::json::value("127.0.0.1")),
            byName["localhost"].end());
  // A name that does not resolve still gets its entry, with an empty address list.
  EXPECT_TRUE(byName["nothing.invalid"].empty());
  EXPECT_EQ(byName["127.0.0.1"], (boost::json::array{"127.0.0.1"}));

  // A missing or null list is accepted and answered with a null list and no error. A list of the
  // wrong type, or with entries that are not text, also gives a null list but with status 4 and a
  // text.
  struct Case {
    std::string msg;
    bool nullList;
    std::int64_t status;
  } cases[] = {
      {R"({"cmd":"ResolveFqdns","msgid":"r2"})", true, 0},
      {R"({"cmd":"ResolveFqdns","msgid":"r3","fqdns":null})", true, 0},
      {R"({"cmd":"ResolveFqdns","msgid":"r4","fqdns":"localhost"})", true, 4},
      {R"({"cmd":"ResolveFqdns","msgid":"r5","fqdns":[1,2]})", true, 4},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.server.Send(c.msg));
    auto a = s.Next("FqndResolResp");
    ASSERT_TRUE(a) << c.msg;
    EXPECT_EQ((*a)["fqdns"].is_null(), c.nullList) << c.msg;
    // An absent "status" is counted as 0, the same as success.
    EXPECT_EQ(a->contains("status") ? (*a)["status"].as_int64() : 0, c.status) << c.msg;
    if (c.status) {
      EXPECT_NE(std::string((*a)["text"].as_string()).find("Error unmarshalling RpcFqdnResolutionReq"),
                std::string::npos);
      EXPECT_FALSE((*a)["msgid"].as_string().empty());
    }
  }
}

TEST_F(Dispatch, HundredsOfNamesAreAnsweredAndLaterMessagesStillFlow) {
  Session s(false, ports);
  s.Start();
  boost::json::array names;
  // 300 names, 20 of them distinct names that do not resolve (each costs a resolver round trip).
  for (int i = 0; i < 300; ++i) names.push_back(boost::json::value(i % 15 ? "localhost" : Format("n%d.invalid", i)));
  boost::json::object req{{"cmd", "ResolveFqdns"}, {"msgid", "many"}, {"fqdns", names}};
  ASSERT_TRUE(s.server.Send(json::JsonWrite(req)));
  // Allows more than the usual 10 s, since the failing lookups may each take a while.
  auto r = s.Next("FqndResolResp", 60s);
  ASSERT_TRUE(r);
  // 20 failing names plus one "localhost" make 21 entries.
  EXPECT_EQ((*r)["fqdns"].as_array().size(), 21u);
  // The barrier is itself a resolution request, so this also shows that resolving still works
  // after the large one.
  EXPECT_TRUE(s.Settle());
}

TEST_F(Dispatch, NotificationsActOnTheRightPeer) {
  // One peer has role "S" and two have role "U". When the matching enclave goes offline, svc-gw is
  // terminated and asked for again, while svc-cl is only terminated, even though it has a policy
  // too.
  RecordingPorts withPeers(calls, {{"svc-gw", {"e1", "S"}}, {"svc-cl", {"e2", "U"}}, {"svc-x", {"e3", "U"}}});
  LogCapture log;
  Session s(false, withPeers);
  s.ch.clientData.Update([](core::ClientFields& c) {
    // Two policies name svc-gw, but the cases expect a single request, for p1: the first match is
    // used and p2 is not asked for.
    c.Policies = {std::make_shared<core::PolicyInfo>(core::PolicyInfo{"p1", "svc-gw", "", "", ""}),
                  std::make_shared<core::PolicyInfo>(core::PolicyInfo{"p2", "svc-gw", "", "", ""}),
                  std::make_shared<core::PolicyInfo>(core::PolicyInfo{"p3", "svc-cl", "", "", ""})};
  });
  s.Start();
  auto notify = [](std::string type, std::string service, std::string eid) {
    return R"({"cmd":"ClientNotify","msgid":"n","notify_type":")" + type + R"(","service_name":")" + service +
           R"(","eid":")" + eid + R"("})";
  };
  struct Case {
    std::string msg;
    std::vector<std::string> calls;
    std::string logged;
  } cases[] = {
      {notify("ServiceOnline", "svc-gw", ""), {"sendPeerInfoReq p1/svc-gw"}, "ServiceOnline: svc-gw Send PeerInfoReq"},
      {notify("ServiceOnline", "svc-none", ""), {}, "ServiceOnline Notification svc-none"},
      {notify("TerminateEnclave", "svc-cl", "e9"), {}, "Ignore TerminateEnclave Notification: svc-cl e9 - Enclave not connected"},
      {notify("TerminateEnclave", "svc-none", "e1"), {}, "Ignore TerminateEnclave Notification: svc-none e1 - Peer not connected"},
      {notify("TerminateEnclave", "svc-cl", "e2"), {"Terminate svc-cl"}, "TerminateEnclave Notification: svc-cl e2"},
      {notify("PeerOffline", "svc-gw", "e0"), {}, "Ignore PeerOffline Notification: svc-gw e0 - Enclave not connected"},
      {notify("PeerOffline", "svc-none", "e0"), {}, "Ignore PeerOffline Notification: svc-none e0 - Peer not connected"},
      {notify("PeerOffline", "svc-gw", "e1"),
       {"Terminate svc-gw", "sendPeerInfoReq p1/svc-gw"},
       "PeerOffline: Retry PeerInfoReq for svc-gw"},
      {notify("PeerOffline", "svc-cl", "e2"), {"Terminate svc-cl"}, "PeerOffline Notification: svc-cl e2"},
      {notify("PeerAlreadyConnected", "svc-x", "e3"),
       {"ChangeStatus svc-x Peer connected to a different LB instance"},
       "PeerAlreadyConnected Notification: svc-x e3"},
      {notify("PeerAlreadyConnected", "svc-none", "e3"), {}, "Ignore PeerAlreadyConnected Notification: svc-none e3 - Peer not connected"},
      {notify("Reboot", "svc-gw", "e1"), {}, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.SendAndSettle(c.msg)) << c.msg;
    // The comparison includes the order, so for PeerOffline the old peer must be terminated before
    // its information is requested again.
    EXPECT_EQ(calls.take(), c.calls) << c.msg;
    if (!c.logged.empty()) EXPECT_TRUE(log.contains("INFO: " + c.logged)) << c.logged;
  }
  // TerminateEnclave logs its line twice when it acts.
  const std::string t = log.text();
  std::size_t n = 0;
  for (std::size_t p = 0; (p = t.find("INFO: TerminateEnclave Notification: svc-cl e2", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u);
}

TEST_F(Dispatch, ClientReadyGoesToAWaiterAndNeverStallsWithout) {
  Session s(false, ports);
  s.Start();
  const std::string ready = R"({"cmd":"ClientNotify","msgid":"n","notify_type":"ClientReady"})";
  // Nobody waits: dropped at once, twice.
  ASSERT_TRUE(s.SendAndSettle(ready));
  // A second one right after the first shows that an undelivered notification leaves nothing
  // behind that would block the next.
  ASSERT_TRUE(s.SendAndSettle(ready));
  // A waiter takes it.
  auto waiter = std::async(std::launch::async, [] { return core::ClientReadyNotification().recv_for(5s); });
  std::optional<bool> got;
  // The waiter's thread may not be receiving yet when a message is handled, and that message is
  // then dropped. Sending again until one is taken removes the dependence on timing.
  for (int i = 0; i < 500 && !got; ++i) {  // until the waiter is in place
    ASSERT_TRUE(s.SendAndSettle(ready));
    if (waiter.wait_for(1ms) == std::future_status::ready) got = waiter.get();
  }
  if (!got) got = waiter.get();
  EXPECT_EQ(got, std::optional<bool>(true));
}

TEST_F(Dispatch, BadInputIsLoggedAndTheConnectionGoesOn) {
  // A peer exists, but the PeerOffline case gives neither service nor enclave. Both are read as
  // empty, match no peer, and leave only the spaces seen in the expected log line.
  RecordingPorts withPeers(calls, {{"svc", {"e1", "S"}}});
  LogCapture log;
  Session s(false, withPeers);
  s.Start();
  struct Case {
    std::string msg;
    std::string logged;  // "" : nothing particular
  } cases[] = {
      {"not json", "processTextMessage: Error unmarshalling RpcCommon"},
      {"[1,2]", "processTextMessage: Error unmarshalling RpcCommon"},
      {R"({"cmd":5})", "processTextMessage: Error unmarshalling RpcCommon"},
      {R"({"cmd":"ClientNotify","msgid":"n","notify_type":["x"]})", "Error unmarshalling RpcClientNotify"},
      {R"({"cmd":"ClientNotify","msgid":"n"})", ""},
      {R"({"cmd":"ClientNotify","msgid":"n","notify_type":"PeerOffline"})",
       "Ignore PeerOffline Notification:   - Peer not connected"},
      {R"({"cmd":"ClientParams","msgid":"n","vip":"100.64.0.7","apps":[null,null]})", ""},
      {R"({"cmd":"ClientParams","msgid":"n","apps":[{"name":1}]})", "Error unmarshalling ClientParams"},
      {R"({"cmd":"ClientParams","msgid":"n","apps":{}})", "Error unmarshalling ClientParams"},
      {R"({"cmd":"DisconnectPeersReq","msgid":"n","wg_key":[]})",
       "processDisconnectPeersMessage: Error unmarshalling RpcDisconnectionRequest"},
      {R"({"cmd":null,"msgid":null})", ""},
      {R"({"CMD":"ClientNotify","MsgId":"n","Notify_Type":"Bogus"})", ""},
  };
  for (const Case& c : cases) {
    // All cases share one connection, so each settled barrier also shows that the bad message
    // before it neither ended the connection nor stopped later handling.
    ASSERT_TRUE(s.SendAndSettle(c.msg)) << c.msg;
    if (!c.logged.empty()) EXPECT_TRUE(log.contains(c.logged)) << c.msg;
  }
  EXPECT_TRUE(s.ch.clientData.Policies().empty()) << "null entries skipped";
  EXPECT_TRUE(s.ch.client.connected());
}

}  // namespace
}  // namespace veltrane::testing
