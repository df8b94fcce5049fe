// Login, client information and client parameters against the stand-in over real sockets.
#include "controller/login.h"

#include <gtest/gtest.h>

#include "controller/public_ip.h"
#include "core/notifications.h"
#include "dispatch_session.h"
#include "support/log_capture.h"

namespace veltrane::testing {
namespace {

using devcontroller::DevController;
using testing_support::LogCapture;

const std::string kClientParams =
    R"({"cmd":"ClientParams","msgid":"cp-1","token":"tok-1","status":0,"vip":"100.64.0.7",)"
    R"("wg_public_ip":"198.51.100.9","src_network":"10.1.0.0/16","enable_roaming":true,)"
    R"("terminate_peer_timeout":90,"apps":[{"name":"web","service":"svc-a","allowed_ips":"10.1.2.3"},null,)"
    R"({"name":"db","service":"svc-b","time_schedule":"always","allowed_geozones":"EU"}]})";

// A controller that accepts every login with `token` and answers the client information.
DevController::Responder Accepting(std::string token, std::string params = kClientParams) {
  return [token, params](const std::string& text) -> std::vector<std::string> {
    auto m = Parse(text);
    const std::string cmd(m["cmd"].as_string());
    const std::string id(m["msgid"].as_string());
    if (cmd == "LoginReq") {
      return {R"({"cmd":"LoginResp","msgid":")" + id + R"(","status":0,"token":")" + token +
              R"(","wg_controller_key":"ctrl-key=","vip":"100.64.0.99"})"};
    }
    if (cmd == "ClientInfo") return {params};
    return {};
  };
}

std::string Str(boost::json::object& m, const char* key) {
  auto* v = m.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    while (core::VeltraneErrorNotification().try_recv()) {
    }
  }
  CallLog calls;
  RecordingPorts ports{calls};  // a test that needs peers or another key makes its own
};

TEST_F(Login, AcceptedLoginReportsTheNodeAndTakesInItsParameters) {
  EchoServer echo(Pki(), "203.0.113.5");
  NodeSetup node(echo.url() + "/ip");
  core::Config.Client.Role = "S";
  LogCapture log;
  Session s(true, ports);
  s.server.SetResponder(Accepting("tok-1"));
  s.Start();

  auto login = s.Next("LoginReq");
  ASSERT_TRUE(login);
  EXPECT_EQ(Str(*login, "name"), "node-1");
  EXPECT_EQ(Str(*login, "domain"), "example.test");
  EXPECT_EQ(Str(*login, "pass"), "pw-secret");
  EXPECT_EQ(Str(*login, "role"), "S");
  EXPECT_EQ(Str(*login, "device_id"), kNodeKey.substr(0, 8));
  EXPECT_EQ(Str(*login, "os"), "linux");
  EXPECT_EQ(Str(*login, "arch"), "amd64");
  EXPECT_EQ(Str(*login, "version"), std::string(core::Version));
  EXPECT_FALSE(login->contains("token")) << "no token before the first login";
  EXPECT_FALSE(login->contains("next_pass"));

  auto info = s.Next("ClientInfo");
  ASSERT_TRUE(info);
  EXPECT_EQ(Str(*info, "token"), "tok-1");
  EXPECT_EQ(Str(*info, "wg_key"), kNodeKey);
  EXPECT_EQ((*info)["wg_port"], 51820);
  EXPECT_EQ(Str(*info, "public_ip"), "203.0.113.5");
  EXPECT_EQ((*info)["local_ip"], (boost::json::array{"192.0.2.2", "fd00::2"}));
  EXPECT_EQ((*info)["max_tunnels"], 3 * 1024);
  EXPECT_FALSE(info->contains("cap"));
  EXPECT_FALSE(info->contains("wg_ipaddress"));
  EXPECT_EQ(echo.targets(), std::vector<std::string>{"/ip?format=text"});

  ASSERT_TRUE(s.Settle());  // the client parameters have been handled
  const core::ClientFields c = s.ch.clientData.Snapshot();
  EXPECT_EQ(c.Status, "Logged In");
  EXPECT_EQ(c.AuthToken, "tok-1");
  EXPECT_EQ(c.WgControllerKey, "ctrl-key=");
  EXPECT_EQ(c.VirtualIP, "100.64.0.7") << "the virtual IP comes with the parameters, not the login";
  EXPECT_EQ(c.WgPublicAddress, "198.51.100.9");
  EXPECT_EQ(c.SourceNetwork, "10.1.0.0/16");
  EXPECT_TRUE(c.EnableRoaming);
  EXPECT_EQ(c.TerminatePeerTimeoutSeconds, 90);
  EXPECT_NE(c.LoginTime, core::TimePoint{});
  ASSERT_EQ(c.Policies.size(), 2u) << "the null entry is skipped";
  EXPECT_EQ(json::Encode(*c.Policies[0]), json::Encode(core::PolicyInfo{"web", "svc-a", "10.1.2.3", "", ""}));
  EXPECT_EQ(json::Encode(*c.Policies[1]), json::Encode(core::PolicyInfo{"db", "svc-b", "", "always", "EU"}));
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"ConfigureInterface 100.64.0.7",
                                                    "ConfigureWgControllerKey ctrl-key=", "cleanPeersProcess"}));

  const std::string t = log.text();
  EXPECT_NE(t.find("Client status changed from  to Login Successful"), std::string::npos) << t;
  EXPECT_NE(t.find("NOTIFY: node-1 Logged In"), std::string::npos);
  EXPECT_NE(t.find("RCVD ClientParams: "), std::string::npos);
  EXPECT_EQ(t.find("tok-1"), std::string::npos) << "the token is never logged";
  EXPECT_EQ(t.find("pw-secret"), std::string::npos);
  EXPECT_NE(t.find("My Public IP: 203.0.113.5"), std::string::npos);
}

TEST_F(Login, ClientInformationCapabilitiesAndDeviceId) {
  NodeSetup node;
  struct Case {
    bool mesh, gre;
    std::string key;
    std::string cap, deviceId;  // "<absent>" when left out
  } cases[] = {
      {false, false, kNodeKey, "<absent>", kNodeKey.substr(0, 8)},
      {true, false, kNodeKey, "mesh", kNodeKey.substr(0, 8)},
      {false, true, "abc", "gre", "abc"},
      {true, true, "", "mesh,gre", "<absent>"},
  };
  for (const Case& c : cases) {
    RecordingPorts withKey(calls, {}, c.key);
    core::Config.Client.Mesh = c.mesh;
    core::Config.Client.Gre = c.gre;
    Session s(true, withKey);
    s.server.SetResponder(Accepting("tok"));
    s.Start();
    auto login = s.Next("LoginReq");
    auto info = s.Next("ClientInfo");
    ASSERT_TRUE(login && info);
    EXPECT_EQ(Str(*login, "device_id"), c.deviceId) << c.key;
    EXPECT_EQ(Str(*info, "cap"), c.cap) << c.mesh << c.gre;
    EXPECT_FALSE(info->contains("public_ip")) << "the echo service is unreachable";
    if (c.key.empty()) {
      EXPECT_FALSE(info->contains("wg_key"));
    }
  }
}

TEST_F(Login, LoginFailuresEndTheConnectionNotRecoverable) {
  // Sends left unanswered on an earlier connection no longer refuse a login: each connection
  // starts its count at zero (WsClient.EachConnectionStartsWithNoUnansweredSends).
  struct Case {
    const char* name;
    std::string reply;  // "" : the controller does not answer
    int presetSends;    // sends counted before the connection
    std::string logged;
  } cases[] = {
      {"undecodable reply", R"({"cmd":"LoginResp","msgid":"%s","require_password":"yes"})", 0,
       "Login error: LoginError[code=1 ; underlyingError=json: cannot unmarshal string into field "
       "require_password of type bool]"},
      {"undecodable reply after a silent controller",
       R"({"cmd":"LoginResp","msgid":"%s","require_password":"yes"})", 20,
       "Login error: LoginError[code=1 ; underlyingError=json: cannot unmarshal string into field "
       "require_password of type bool]"},
  };
  for (const Case& c : cases) {
    NodeSetup node;
      LogCapture log;
    Session s(true, ports);
    const std::string reply = c.reply;
    s.server.SetResponder([reply](const std::string& text) -> std::vector<std::string> {
      if (reply.empty()) return {};
      auto m = Parse(text);
      return {Format(reply, std::string(m["msgid"].as_string()))};
    });
    s.ch.clientData.SendCountSinceLastRecv = c.presetSends;
    s.Start();
    ConnectionOutcome out = s.Wait();
    EXPECT_FALSE(out.recoverable) << c.name;
    EXPECT_TRUE(log.contains("ERROR: authenticationStrategyLocal.processLoginResp() - Error unmarshalling "
                             "RpcLoginResp: "))
        << c.name;
    EXPECT_FALSE(out.error) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
    auto published = core::VeltraneErrorNotification().try_recv();
    ASSERT_TRUE(published && *published) << c.name;
    EXPECT_EQ((*published)->Code, 1);
    EXPECT_EQ(s.ch.clientData.Status(), "") << "no status change";
    EXPECT_FALSE(s.Next("ClientInfo", 50ms)) << c.name;
  }
}

TEST_F(Login, ALoginWaitingWhenItsConnectionEndsStopsQuietly) {
  NodeSetup node;
  LogCapture log;
  Session s(true, ports);  // the controller never answers the login
  s.Start();
  ASSERT_TRUE(s.Next("LoginReq"));
  ASSERT_TRUE(s.server.Close(1001));
  ConnectionOutcome out = s.Wait();  // returns only once the login task has ended
  EXPECT_TRUE(out.recoverable);
  EXPECT_TRUE(log.contains("Login abandoned: controller connection ended before the login reply"));
  EXPECT_FALSE(log.contains("Login error"));
  EXPECT_FALSE(s.ch.client.TakePendingStop()) << "no stop request kept for the next connection";
  EXPECT_FALSE(core::VeltraneErrorNotification().try_recv());
}

TEST_F(Login, AnEndingConnectionCutsTheEchoAttemptsShort) {
  EchoServer silent(Pki(), "", true);  // each attempt would wait its whole 5 s
  NodeSetup node(silent.url());
  LogCapture log;
  Session s(true, ports);
  s.server.SetResponder(Accepting("tok-1"));
  s.Start();
  ASSERT_TRUE(log.eventually("Attempting to get my public IP", 10s));
  ASSERT_TRUE(s.server.Close(1001));
  s.Wait();  // joins the login task
  // The attempt under way was stopped rather than left to its time limit, and none followed.
  EXPECT_TRUE(log.contains("Failed obtaining my public IP: stopped"));
  EXPECT_FALSE(log.contains("time limit reached"));
  const std::string text = log.text();
  size_t attempts = 0;
  for (size_t at = 0; (at = text.find("Attempting to get my public IP", at)) != std::string::npos; ++at) ++attempts;
  EXPECT_EQ(attempts, 1u);
  EXPECT_FALSE(s.Next("ClientInfo", 10ms));
}

TEST_F(Login, RefusedLoginEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NodeSetup node;
        logging::VeltraneLogger toStderr(stderr);
        logging::SetLogger(&toStderr);
        Session s(true, ports);
        s.server.SetResponder([](const std::string& text) -> std::vector<std::string> {
          auto m = Parse(text);
          return {R"({"cmd":"LoginResp","msgid":")" + std::string(m["msgid"].as_string()) +
                  R"(","status":3,"text":"Login Failed"})"};
        });
        s.Start();
        s.Wait();
        std::exit(0);  // not reached when the refusal is fatal
      },
      ::testing::ExitedWithCode(1),
      "FATAL: authenticationStrategyLocal.processLoginResp\\(\\) - Login Failed: 3 Login Failed");
}

TEST_F(Login, NextLoginAfterALostConnectionCarriesThePreviousToken) {
  NodeSetup node;
  devcontroller::DevController server({});
  int logins = 0;
  server.SetResponder([&logins](const std::string& text) -> std::vector<std::string> {
    auto m = Parse(text);
    if (m["cmd"] != "LoginReq") return {};
    const std::string token = "tok-" + std::to_string(++logins);
    return {R"({"cmd":"LoginResp","msgid":")" + std::string(m["msgid"].as_string()) + R"(","token":")" + token +
            R"("})"};
  });
  Channel ch;
  controller::Dispatcher dispatcher(ch.client, ports.Ports(ch.clientData), nullptr);
  ch.client.SetMessageHandler(&dispatcher);
  controller::InstallLoginTask(ch.client, ports.Ports(ch.clientData));
  auto run = std::async(std::launch::async, [&] {
    controller::RunControllerLoop(ch.machine, ch.client, [&] { return PlainSettings(server.port()); }, {});
  });
  std::vector<std::string> tokens;
  while (tokens.size() < 2) {
    auto r = server.NextMessage(10s);
    ASSERT_TRUE(r);
    auto m = Parse(r->data);
    if (m["cmd"] != "LoginReq") continue;
    tokens.push_back(Str(m, "token"));
    if (tokens.size() == 1) {
      while (ch.clientData.AuthToken() != "tok-1") std::this_thread::sleep_for(1ms);
      server.Drop();  // connection lost: the loop tries again
    }
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"<absent>", "tok-1"}));
  while (ch.clientData.AuthToken() != "tok-2") std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ch.machine.retryInterval(), 5s) << "a login resets the retry pause";
  ch.client.WsDisconnect();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
}

TEST_F(Login, ClientParametersRefusedThenReplacedWhole) {
  NodeSetup node;
  LogCapture log;
  Session s(true, ports);
  s.server.SetResponder(Accepting("tok-1", R"({"cmd":"ClientParams","msgid":"x","status":1,"text":"Bad Request"})"));
  s.Start();
  ASSERT_TRUE(s.Next("ClientInfo"));
  ASSERT_TRUE(s.Settle());
  EXPECT_EQ(s.ch.clientData.Status(), "Bad Request");
  EXPECT_TRUE(log.contains("ERROR: node-1 Failure: Bad Request"));
  EXPECT_TRUE(calls.take().empty()) << "no interface address, no controller peer";
  EXPECT_TRUE(s.ch.client.connected()) << "the connection stays up";
  EXPECT_EQ(ports.standing(), (std::map<std::string, std::string>{
                                  {"controller-login-refused", "the controller refused the node: Bad Request (status 1)"}}));

  ASSERT_TRUE(s.SendAndSettle(kClientParams));
  ASSERT_EQ(s.ch.clientData.Policies().size(), 2u);
  EXPECT_TRUE(ports.standing().empty()) << "accepted parameters clear the refusal";
  ASSERT_TRUE(s.SendAndSettle(
      R"({"cmd":"ClientParams","msgid":"cp-2","vip":"100.64.0.8","apps":[{"name":"only","service":"svc-c"}]})"));
  auto policies = s.ch.clientData.Policies();
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]->Name, "only");
  EXPECT_EQ(s.ch.clientData.VirtualIP(), "100.64.0.8");
  EXPECT_EQ(s.ch.clientData.Status(), "Logged In");

  // Undecodable parameters change nothing.
  ASSERT_TRUE(s.SendAndSettle(R"({"cmd":"ClientParams","msgid":"cp-3","vip":7,"apps":"none"})"));
  EXPECT_EQ(s.ch.clientData.VirtualIP(), "100.64.0.8");
  EXPECT_TRUE(log.contains("ERROR: Error unmarshalling ClientParams: json: cannot unmarshal"));

  // The node's own address and source network reach the interface and the scripts: a value
  // that is not one address (or network) refuses the parameters as a failure status does.
  struct Bad {
    std::string members, logged;
  } bad[] = {
      {R"("vip":"any")", R"(vip "any" is not a single IPv4 address)"},
      {R"("vip":"100.64.0.9 table 7")", R"(vip "100.64.0.9 table 7" is not a single IPv4 address)"},
      {R"("vip":"100.64.0.9/40")", R"(vip "100.64.0.9/40" is not a single IPv4 address)"},
      {R"("vip":"fd00::9")", R"(vip "fd00::9" is not a single IPv4 address)"},
      {R"x("vip":"100.64.0.9","src_network":"$(reboot)")x", R"x(src_network "$(reboot)" is no network)x"},
  };
  for (const Bad& b : bad) {
    calls.take();
    ASSERT_TRUE(s.SendAndSettle(R"({"cmd":"ClientParams","msgid":"cp-4",)" + b.members + R"(,"apps":[{"name":"x","service":"svc-x"}]})"));
    EXPECT_TRUE(log.contains("ERROR: node-1 Failure: refusing client parameters: " + b.logged)) << b.members;
    EXPECT_EQ(s.ch.clientData.Status(), "Bad Request") << b.members;
    EXPECT_EQ(s.ch.clientData.VirtualIP(), "100.64.0.8") << b.members;
    EXPECT_TRUE(calls.take().empty()) << b.members;
  }
  ASSERT_TRUE(s.SendAndSettle(R"({"cmd":"ClientParams","msgid":"cp-5","vip":"100.64.0.9/16","src_network":"10.1.0.0/16"})"));
  EXPECT_EQ(s.ch.clientData.VirtualIP(), "100.64.0.9/16");
}

TEST_F(Login, LogoutRequestAndItsReply) {
  NodeSetup node;
  LogCapture log;
  Session s(false, ports);
  s.Start();
  s.ch.clientData.SetAuthToken("tok-9");
  controller::ClientLogout(s.ch.client, s.ch.clientData);
  auto out = s.Next("Logout");
  ASSERT_TRUE(out);
  EXPECT_EQ(Str(*out, "token"), "tok-9");
  EXPECT_EQ(Str(*out, "msgid").substr(0, 4), "MSG-");
  EXPECT_FALSE(out->contains("suspend"));
  ASSERT_TRUE(s.SendAndSettle(R"({"cmd":"LogoutResp","msgid":"m","status":2,"text":"Permission Denied"})"));
  EXPECT_TRUE(log.contains("ERROR: Logout Failed: 2 Permission Denied"));
  ASSERT_TRUE(s.SendAndSettle(R"({"cmd":"LogoutResp","msgid":"m","status":"2"})"));
  EXPECT_TRUE(log.contains("ERROR: processTextMessage: Error unmarshalling RpcCommon: "));
  EXPECT_TRUE(s.ch.client.connected()) << "the node stays logged in";
}

TEST(PublicIp, AttemptsAreBoundedAndTheBodyIsTakenAsItIs) {
  NodeSetup node;
  {
    EchoServer echo(Pki(), " 203.0.113.5\n");
    core::Config.Controller.PublicIpUrl = echo.url() + "/?x=1";
    EXPECT_EQ(controller::myPublicAddress(), " 203.0.113.5\n") << "untrimmed";
    EXPECT_EQ(controller::myPublicIP(), " 203.0.113.5\n");
    EXPECT_EQ(echo.targets(), std::vector<std::string>{"/?x=1&format=text"});
  }
  {
    // An untrusted certificate fails every attempt.
    ::unsetenv("SSL_CERT_FILE");
    EchoServer echo(Pki(), "203.0.113.6");
    core::Config.Controller.PublicIpUrl = echo.url();
    LogCapture log;
    EXPECT_EQ(controller::myPublicAddress(), "");
    EXPECT_TRUE(log.contains("ERROR: Failed getting my public IP"));
    EXPECT_TRUE(log.contains("ERROR: Failed obtaining my public IP: certificate verify failed"));
    EXPECT_TRUE(echo.targets().empty());
  }
  {
    EchoServer silent(Pki(), "", true);
    const auto start = std::chrono::steady_clock::now();
    controller::FetchResult r = controller::FetchPublicIp(silent.url(), 300ms);
    EXPECT_TRUE(r.err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(PublicIp, UrlParsing) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, port, target;
  } cases[] = {
      {"https://api.ipify.org", true, "api.ipify.org", "443", "/?format=text"},
      {"https://h:8443/a/b", true, "h", "8443", "/a/b?format=text"},
      {"https://[::1]:9/?q", true, "::1", "9", "/?q&format=text"},
      {"http://h", false, "", "", ""},
      {"https://:80", false, "", "", ""},
      {"https://h:0", false, "", "", ""},
      {"https://u@h", false, "", "", ""},
  };
  for (const Case& c : cases) {
    controller::HttpsTarget t;
    Error e = controller::ParsePublicIpUrl(c.url, t);
    EXPECT_EQ(!e, c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(t.host, c.host) << c.url;
      EXPECT_EQ(t.port, c.port) << c.url;
      EXPECT_EQ(t.target, c.target) << c.url;
    }
  }
}

}  // namespace
}  // namespace veltrane::testing
