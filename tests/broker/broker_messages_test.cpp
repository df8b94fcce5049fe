// The four broker requests through a real controller connection to the stand-in, with the
// directory work against the test slapd. Messages are routed to the broker as the dispatcher
// routes them; "Echo" stands for any other controller message the receive task must answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "broker/message_processor.h"
#include "controller/harness.h"
#include "support/log_capture.h"
#include "test_directory.h"

namespace veltrane::broker {
namespace {

using namespace std::chrono_literals;
using testing::SilentListener;
using testing::TestDirectory;
using testing_support::LogCapture;

// Hands the processor's outgoing messages to the client of the same connection the requests came
// in on. It holds only a reference, so the client must outlive it.
struct ConnectionSender : rpc::ControllerSender {
  explicit ConnectionSender(controller::WsClient& c) : client(c) {}
  controller::WsClient& client;
  Error Send(std::shared_ptr<const rpc::RPCMessageIdentifiable> request) override {
    // The second member of the aggregate stays null, and the client's own Error goes back to the
    // caller unchanged.
    return client.SendRequest({std::move(request), nullptr});
  }
};

// Plays the dispatcher: picks the processor method by Cmd and passes it the whole text, which that
// method decodes again for itself. Routing yields nullopt for non-text messages, undecodable
// headers and unknown commands.
struct Routing : controller::MessageHandler {
  explicit Routing(controller::BrokerHandler& b) : broker(b) {}
  controller::BrokerHandler& broker;
  std::optional<boost::json::value> processMessage(int type, const std::string& msg) override {
    rpc::CommonHeader h;
    // Decode returns an error that is true on failure. The type is tested first, so a message of
    // another type is not parsed at all.
    if (type != controller::kTextMessage || json::Decode(msg, h)) return std::nullopt;
    if (h.Cmd == "AuthBrokerEnable") return broker.processAuthBrokerEnable(msg);
    if (h.Cmd == "AuthBrokerDisable") return broker.processAuthBrokerDisable(msg);
    if (h.Cmd == "AuthBrokerLogin") return broker.processAuthBrokerLogin(msg);
    if (h.Cmd == "AuthBrokerGetUserList") return broker.processAuthBrokerGetUserList(msg);
    // Answered right here without the broker, so the time it takes shows whether the receive task
    // is free.
    if (h.Cmd == "Echo") return json::ToValue(rpc::CommonHeader{"EchoResp", h.MsgId, "", 0, ""});
    return std::nullopt;
  }
};

// One slapd serves the whole suite, while each test opens its own Session and so starts with a
// node that is not yet a broker.
class BrokerMessagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TestDirectory(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // One connection from a node whose broker has the given queue and operation limit.
  struct Session {
    // The order of these members matters: sender refers to ch.client, processor is built from
    // sender and ch.clientData, and routing refers to processor. Destruction runs the other way
    // round, so nothing outlives what it refers to.
    devcontroller::DevController server{devcontroller::DevController::Options{}};
    testing::Channel ch;
    ConnectionSender sender{ch.client};
    AuthBrokerMessageProcessor processor;
    Routing routing{processor};
    std::future<controller::ConnectionOutcome> run;

    // The capacity is that of the broker's request queue. The constructor returns once the client
    // reports connected or its task has ended.
    Session(std::size_t capacity, std::chrono::milliseconds operationLimit)
        : processor(sender, ch.clientData, Options(operationLimit), capacity) {
      // This is the token that login and user list replies carry, whereas enable and disable
      // replies repeat the one from the request.
      ch.clientData.SetAuthToken("node-token");
      // Set before the client starts, so that no message can arrive while there is no handler.
      ch.client.SetMessageHandler(&routing);
      ch.machine.startedConnectionAttempt();
      // launch::async is needed: a deferred task would not run until waited for without a limit,
      // and the loop below, which only uses wait_for, would spin forever.
      run = std::async(std::launch::async, [this] { return ch.client.wsclient_start(testing::PlainSettings(server.port())); });
      EXPECT_TRUE(server.WaitForSessions(1, 5s));
      // The server can see the session before the client calls itself connected. The 1 ms wait
      // doubles as the pause between polls, and a ready future ends the loop when the connection
      // attempt has failed.
      while (!ch.client.connected() && run.wait_for(1ms) != std::future_status::ready) {
      }
    }
    // The task works on ch through the captured this, so it must have ended before the members are
    // destroyed. Disconnecting comes first, because it is what lets the wait end.
    ~Session() {
      ch.client.WsDisconnect();
      run.wait();
    }
    // Sends one message and returns the next message the node sends.
    boost::json::object Ask(const std::string& text, std::chrono::milliseconds limit = 10s) {
      // EXPECT and not ASSERT, since gtest's ASSERT macros only work in functions returning void.
      EXPECT_TRUE(server.Send(text));
      // Takes whatever arrives next without matching msgid, so a reply still pending from an
      // earlier Send could be returned instead.
      return Next(limit);
    }
    // On a timeout the test is marked failed and an empty object comes back, in which later
    // lookups by key read null.
    boost::json::object Next(std::chrono::milliseconds limit = 10s) {
      auto r = server.NextMessage(limit);
      if (!r) {
        ADD_FAILURE() << "no message from the node";
        return {};
      }
      boost::json::value v = boost::json::parse(r->data);
      return v.as_object();
    }
  };

  static LdapOptions Options(std::chrono::milliseconds operationLimit = 5s) {
    LdapOptions o;
    o.caFile = dir_->caFile();
    o.connectLimit = 5s;
    o.operationLimit = operationLimit;
    return o;
  }

  // An enable request for the TLS database at the given addresses and port.
  static std::string Enable(const std::string& msgid, const std::string& type = "LDAP",
                            const std::string& firstGroup = "") {
    // The raw string pieces join into one JSON array of key/value objects, the settings group of
    // the test slapd. Its port is chosen at run time and therefore spliced in.
    const std::string main = R"([{"key":"user","value":"cn=reader,dc=example,dc=test"},)"
                             R"({"key":"password","value":"reader-pw"},{"key":"ds_address","value":"127.0.0.1"},)"
                             R"({"key":"ds_port","value":")" + dir_->portText() + R"("},)"
                             R"({"key":"secure_connection","value":"true"},)"
                             R"({"key":"search_path","value":"dc=example,dc=test"},{"key":"user_rdn","value":"uid"}])";
    // firstGroup lands directly before main inside the parameters array, so it must bring its own
    // trailing comma. Being first, its server is also tried first.
    return R"({"cmd":"AuthBrokerEnable","msgid":")" + msgid + R"(","token":"ctl-token","type":")" + type +
           R"(","parameters":[)" + firstGroup + main + "]}";
  }
  // The values go into the JSON unescaped, so a user or password with a quote or backslash would
  // break the message.
  static std::string Login(const std::string& msgid, const std::string& user, const std::string& password) {
    return R"({"cmd":"AuthBrokerLogin","msgid":")" + msgid + R"(","domain":"corp","user":")" + user +
           R"(","password":")" + password + R"("})";
  }
  // domainId is a number, not a string; the replies are expected to return it as 7.
  static std::string UserList(const std::string& msgid, const std::string& since) {
    return R"({"cmd":"AuthBrokerGetUserList","msgid":")" + msgid + R"(","domainId":7,"timestamp":")" + since + R"("})";
  }

  // Static because gtest builds a new fixture object for each test, while the directory has to
  // last for the suite.
  static TestDirectory* dir_;
};

TestDirectory* BrokerMessagesTest::dir_ = nullptr;

// Boost.JSON compares objects regardless of member order but with all members, so a key absent
// from the expected text, such as status, must be absent from the reply too.
boost::json::object Obj(const std::string& text) { return boost::json::parse(text).as_object(); }

// Walks one connection through disable, enable, repeated enable, a broken enable and disable
// again; each step relies on the state the previous one left.
TEST_F(BrokerMessagesTest, EnableAndDisable) {
  LogCapture log;
  Session s(16, 5s);
  // A refused disable comes back with an empty msgid, not D0, whereas a successful one (D1 below)
  // repeats the id and token.
  EXPECT_EQ(s.Ask(R"({"cmd":"AuthBrokerDisable","msgid":"D0"})"),
            Obj(R"({"cmd":"AuthBrokerDisable","msgid":"","status":1,)"
                R"("text":"Authentication broker: this gateway is not an auth broker: cannot disable."})"));

  EXPECT_EQ(s.Ask(Enable("E1")), Obj(R"({"cmd":"AuthBrokerEnable","msgid":"E1","token":"ctl-token"})"));
  // Has to stand before the second enable, which is the call that logs this text.
  EXPECT_FALSE(log.contains("already active"));
  EXPECT_EQ(s.Ask(Enable("E2")), Obj(R"({"cmd":"AuthBrokerEnable","msgid":"E2","token":"ctl-token"})"));
  EXPECT_TRUE(log.contains("INFO: Authentication broker: this broker is already active: this call will update auth "
                           "broker parametrization"));
  // The expected text stops after secure_connection, so later settings are not compared. The
  // password shows as five stars whatever its length; reader-pw has nine characters.
  EXPECT_TRUE(log.contains("INFO: Authentication broker: broker activation processed successfully. Parameters received: "
                           "[{[{user cn=reader,dc=example,dc=test} {password *****} {ds_address 127.0.0.1} {ds_port " +
                           dir_->portText() + "} {secure_connection true}"));
  EXPECT_FALSE(log.contains("reader-pw"));

  // An enable that does not decode changes nothing: the node still serves logins.
  auto bad = s.Ask(R"({"cmd":"AuthBrokerEnable","msgid":"E3","type":"LDAP","parameters":"none"})");
  // The string in parameters makes decoding fail, and the reply then carries an empty msgid even
  // though E3 was readable in the text.
  EXPECT_EQ(bad["msgid"], "");
  EXPECT_EQ(bad["status"], 4);
  // rfind with position 0 can only match at the start, so this is a prefix test that leaves the
  // decoder's own wording open.
  EXPECT_EQ(std::string(bad["text"].as_string()).rfind("Authentication broker: error getting information from message: json: ", 0), 0u)
      << bad["text"];
  // Success is recognised by the missing status member. This also proves that the settings from E2
  // are still in use.
  EXPECT_FALSE(s.Ask(Login("L1", "alice", "alice-pw")).contains("status"));

  EXPECT_EQ(s.Ask(R"({"cmd":"AuthBrokerDisable","msgid":"D1","token":"t2"})"),
            Obj(R"({"cmd":"AuthBrokerDisable","msgid":"D1","token":"t2"})"));
  EXPECT_TRUE(log.contains("INFO: Authentication broker: broker deactivation processed successfully."));
  // Disabling is not idempotent: the second request gets the same status 1 as D0.
  EXPECT_EQ(s.Ask(R"({"cmd":"AuthBrokerDisable","msgid":"D2"})")["status"], 1);
  EXPECT_EQ(s.Ask(Login("L2", "alice", "alice-pw"))["text"],
            "Authentication broker: this cryptonode is not an Authentication broker.");
  EXPECT_TRUE(log.contains("ERROR: Authentication broker: this cryptonode is not an Authentication broker."));
}

TEST_F(BrokerMessagesTest, Login) {
  LogCapture log;
  Session s(16, 5s);
  const auto notBroker = s.Ask(Login("L0", "alice", "alice-pw"));
  // Before an enable the reply has neither the id, domain nor name of the request, and no token;
  // only the role is filled in.
  EXPECT_EQ(notBroker, Obj(R"({"cmd":"AuthBrokerLoginResp","msgid":"","status":4,)"
                           R"("text":"Authentication broker: this cryptonode is not an Authentication broker.",)"
                           R"("domain":"","name":"","role":"U"})"));
  s.Ask(Enable("E1"));
  // An accepted login has no status. A wrong password gives status 3, and carol, whom the
  // directory does not hold, gives status 3 with disable set.
  struct Case {
    std::string user, password, reply;
  } cases[] = {
      {"alice", "alice-pw", R"({"cmd":"AuthBrokerLoginResp","msgid":"L","token":"node-token","domain":"corp","name":"alice","role":"U"})"},
      {"alice", "wrong", R"({"cmd":"AuthBrokerLoginResp","msgid":"L","token":"node-token","status":3,"domain":"corp","name":"alice","role":"U"})"},
      {"carol", "carol-pw",
       R"({"cmd":"AuthBrokerLoginResp","msgid":"L","token":"node-token","status":3,"domain":"corp","name":"carol","role":"U","disable":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.Ask(Login("L", c.user, c.password)), Obj(c.reply)) << c.user << "/" << c.password;
    // Logged for refused logins as well: it says that the check was carried out, not that the user
    // was let in.
    EXPECT_TRUE(log.contains("INFO: Authentication broker: login process finished correctly for user " + c.user));
  }
  EXPECT_FALSE(log.contains("alice-pw"));

  // The number in user makes the whole decode fail, so L9 is lost from the reply while role keeps
  // its value U.
  auto undecodable = s.Ask(R"({"cmd":"AuthBrokerLogin","msgid":"L9","user":5})");
  EXPECT_EQ(undecodable["msgid"], "");
  EXPECT_EQ(undecodable["status"], 4);
  EXPECT_EQ(undecodable["role"], "U");

  // A kind in lower case is accepted; every later login fails.
  EXPECT_FALSE(s.Ask(Enable("E4", "ldap")).contains("status"));
  auto lower = s.Ask(Login("L5", "alice", "alice-pw"));
  EXPECT_EQ(lower["status"], 4);
  // The enable did not look at the kind; the broker is created for the login, so the error
  // surfaces there. As that request did decode, its id L5 is kept.
  EXPECT_EQ(lower["text"], "Create authentication broker: no broker found for type ldap");
  EXPECT_EQ(lower["msgid"], "L5");
}

TEST_F(BrokerMessagesTest, UserList) {
  Session s(16, 5s);
  // Unlike a login in the same state, this reply keeps msgid, token and domainId. A null userlist
  // marks the failure.
  EXPECT_EQ(s.Ask(UserList("U0", "20240101000000Z")),
            Obj(R"({"cmd":"AuthBrokerGetUserList","msgid":"U0","token":"node-token","status":4,)"
                R"("text":"Authentication broker: this cryptonode is not an Authentication broker.",)"
                R"("domainId":7,"timestamp":"","userlist":null})"));
  s.Ask(Enable("E1"));

  // The reply's timestamp is the node's current time, so it is bracketed by two readings. Strings
  // of equal width with the largest unit first sort like the times they stand for.
  const std::string before = generalizedTime(std::chrono::system_clock::now());
  auto listed = s.Ask(UserList("U1", "20240201000000Z"));
  const std::string after = generalizedTime(std::chrono::system_clock::now());
  const std::string stamp(listed["timestamp"].as_string());
  // Removed so that the rest can be compared exactly; the value was copied into stamp beforehand.
  listed.erase("timestamp");
  EXPECT_EQ(listed, Obj(R"({"cmd":"AuthBrokerGetUserList","msgid":"U1","token":"node-token","domainId":7,)"
                        R"("userlist":[{"user":"bob","id":"bob"},{"user":"we(i)rd*","id":"we(i)rd*"}]})"));
  // Fourteen digits and a Z, as in 20240201000000Z: the first non-digit must be at index 14.
  ASSERT_EQ(stamp.size(), 15u);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), 14u);
  EXPECT_EQ(stamp.back(), 'Z');
  // Both bounds allow equality, because the stamp has a resolution of one second and all three may
  // fall into the same one.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);

  auto empty = s.Ask(UserList("U2", "20990101000000Z"));
  // Finding nobody is a success with an empty array, distinct from the null of a failed request.
  EXPECT_TRUE(empty["userlist"].is_array() && empty["userlist"].as_array().empty()) << empty;

  auto undecodable = s.Ask(R"({"cmd":"AuthBrokerGetUserList","msgid":"U3","domainId":"seven"})");
  EXPECT_EQ(undecodable["text"], "Authentication broker: error getting information from message.");
  EXPECT_EQ(undecodable["msgid"], "");
  EXPECT_TRUE(undecodable["userlist"].is_null());

  // Only a server that refuses the connection.
  const std::string port = std::to_string(testing::unusedPort());
  std::string refusedOnly = Enable("E3");
  // Swaps only the first occurrence of the port text, so it relies on those digits not appearing
  // earlier in the message.
  refusedOnly.replace(refusedOnly.find(dir_->portText()), dir_->portText().size(), port);
  // Enabling again replaces the server list, which is why the next request no longer reaches the
  // slapd.
  s.Ask(refusedOnly);
  auto failed = s.Ask(UserList("U4", "20240201000000Z"));
  EXPECT_EQ(failed["status"], 4);
  // Compared letter for letter, so the spelling here must match the processor's string; only the
  // port varies.
  EXPECT_EQ(std::string(failed["text"].as_string()), "Authenticatio broker: get user list failed: Unable to get user list. Details: ldap://127.0.0.1:" +
                                port + "/: Can't contact LDAP server (-1)");
  EXPECT_TRUE(failed["userlist"].is_null());
  EXPECT_EQ(failed["timestamp"], "");
  EXPECT_EQ(failed["msgid"], "U4");
}

// A directory that accepts and never answers delays only broker requests: other controller
// messages are answered at once, a full broker queue is answered with status 4 at once, and
// the waiting requests are answered in turn.
TEST_F(BrokerMessagesTest, StalledDirectoryDelaysOnlyBrokerRequests) {
  SilentListener silent;
  // With a capacity of 1, A occupies the worker, B fills the queue and C is refused. The 2 s limit
  // is the time C and the echo have to be answered before A gives up on the silent server.
  Session s(1, 2s);
  // Ends with a comma because Enable puts it directly in front of the working group.
  const std::string stalled = R"([{"key":"user","value":"cn=reader,dc=example,dc=test"},)"
                              R"({"key":"password","value":"reader-pw"},{"key":"ds_address","value":"127.0.0.1"},)"
                              R"({"key":"ds_port","value":")" + silent.portText() + R"("},)"
                              R"({"key":"secure_connection","value":"true"},)"
                              R"({"key":"search_path","value":"dc=example,dc=test"},{"key":"user_rdn","value":"uid"}],)";
  s.Ask(Enable("E1", "LDAP", stalled));

  ASSERT_TRUE(s.server.Send(Login("A", "alice", "alice-pw")));
  // Without this wait A might still be in the queue when B arrives, and B would be the request
  // refused.
  ASSERT_TRUE(silent.waitForConnections(1, 5));  // the worker is stuck on the silent directory
  ASSERT_TRUE(s.server.Send(Login("B", "bob", "bob-pw")));  // queued
  auto busy = s.Ask(Login("C", "twin", "twin-pw"));
  EXPECT_EQ(busy["msgid"], "C");
  EXPECT_EQ(busy["status"], 4);
  EXPECT_EQ(std::string(busy["text"].as_string()).rfind("Authentication broker: too many requests", 0), 0u) << busy;
  // Reads as EchoResp only if the echo overtakes A and B, both of which are still unanswered.
  EXPECT_EQ(s.Ask(R"({"cmd":"Echo","msgid":"X"})")["cmd"], "EchoResp");

  // The replies come in the order of the requests. Each login first spends up to 2 s on the silent
  // server, which the 15 s limit leaves room for.
  for (const char* id : {"A", "B"}) {
    auto r = s.Next(15s);
    EXPECT_EQ(r["msgid"], id);
    EXPECT_FALSE(r.contains("status")) << r;  // the second server answered
  }
}

}  // namespace
}  // namespace veltrane::broker
