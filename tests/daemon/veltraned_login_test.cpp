// The real veltraned against the controller stand-in (TLS, a test CA): it logs in, reports
// itself, takes in its parameters and stops on the controller's DisconnectDevice.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "core/capacity.h"
#include "daemon/daemon_process.h"
#include "daemon/tls_standin.h"
#include "support/temp_dir.h"
#include "util/json_text.h"

// POSIX leaves it to the program to declare this array of environment strings, so no include above
// can be relied on for it.
extern char** environ;

namespace veltrane::daemon {
namespace {

using namespace std::chrono_literals;

using testing_support::TempDir;
const auto Read = TempDir::ReadFile;

// Malformed text and JSON that is not an object both come back as an empty object. The callers'
// lookups then find null, and a comparison with a command name simply fails instead of throwing.
boost::json::object Parse(const std::string& text) {
  boost::json::value v;
  if (json::JsonParse(text, v) || !v.is_object()) return {};
  return v.as_object();
}

TEST(VeltranedLogin, LogsInReportsItselfTakesItsParametersAndStopsOnDisconnectDevice) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  TlsStandIn standIn(dir, "203.0.113.77");
  devcontroller::DevController& controller = standIn.controller;
  // Plays the controller's side by command: LoginReq gets a token, ClientInfo gets the parameters,
  // and anything else gets no reply. Parse's result is kept as a non-const copy because operator[]
  // on a Boost object inserts a null for a missing key.
  controller.SetResponder([](const std::string& text) -> std::vector<std::string> {
    auto m = Parse(text);
    const std::string id = m["msgid"].is_string() ? std::string(m["msgid"].as_string()) : "";
    if (m["cmd"] == "LoginReq") {
      // The login reply echoes the request's msgid, unlike the ClientParams message below, which
      // carries a fixed one.
      return {R"({"cmd":"LoginResp","msgid":")" + id + R"(","token":"e2e-token","wg_controller_key":"")" + R"(})"};
    }
    if (m["cmd"] == "ClientInfo") {
      return {R"({"cmd":"ClientParams","msgid":"p","vip":"100.100.77.2","apps":[{"name":"p1","service":"s1"}]})"};
    }
    return {};
  });

  // Linux limits an interface name to 15 characters. The modulo keeps at most five digits of the
  // pid, so pid 1234567 gives vtl34567, and runs side by side rarely share a device.
  const std::string device = "vtl" + std::to_string(::getpid() % 100000);
  const std::string log = dir + "/veltrane.log";
  const std::string config = dir + "/node.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the daemon starts and reads it.
  std::ofstream(config) << "{" << standIn.ControllerJson() << ","
                        << R"("client":{"name":"e2e-node","domain":"e2e.test","password":"pw","role":"U",)"
                        << R"("mesh":true,"log_file":")" << log << R"("},"wireguard":{"device":")" << device
                        << R"("}})";

  Daemon d(config, {"SSL_CERT_FILE=" + standIn.ca});
  ASSERT_GT(d.pid, 0);
  std::optional<boost::json::object> login, info;
  // Runs until ClientInfo arrives and drops messages with other commands. Each wait has its own 30
  // s limit, and a timeout prints the daemon's log.
  while (!info) {
    auto r = controller.NextMessage(30s);
    ASSERT_TRUE(r) << Read(log);
    auto m = Parse(r->data);
    if (m["cmd"] == "LoginReq") login = m;
    if (m["cmd"] == "ClientInfo") info = m;
  }
  ASSERT_TRUE(login);
  const std::string saved = Read(config);
  // The config written above has no public_key, so finding one shows that the daemon generated its
  // key and saved it. The searched text is 15 characters long, hence the offset below, and a
  // 32-byte key is 44 characters in base64.
  const auto keyAt = saved.find("\"public_key\": \"");
  ASSERT_NE(keyAt, std::string::npos) << saved;
  const std::string publicKey = saved.substr(keyAt + 15, 44);
  EXPECT_EQ((*login)["name"], "e2e-node");
  EXPECT_EQ((*login)["domain"], "e2e.test");
  // The device id is the first eight characters of the public key.
  EXPECT_EQ((*login)["device_id"], publicKey.substr(0, 8).c_str());
  EXPECT_EQ((*info)["token"], "e2e-token");
  EXPECT_EQ((*info)["wg_key"], publicKey.c_str());
  EXPECT_EQ((*info)["public_ip"], "203.0.113.77");
  EXPECT_EQ((*info)["cap"], "mesh");
  // 1024 tunnels for each usable CPU: a machine with 4 reports 4096.
  EXPECT_EQ((*info)["max_tunnels"].to_number<std::int64_t>(), core::UsableCpuCount() * 1024);
  EXPECT_TRUE(info->contains("local_ip"));

  // Parameters taken in: wait for the status line, then end the node from the controller.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (Read(log).find("NOTIFY: e2e-node Logged In") == std::string::npos) {
    // One 20 s deadline covers the whole polling loop, so a node that never reaches this status
    // fails the test instead of hanging it.
    ASSERT_LT(std::chrono::steady_clock::now(), end) << Read(log);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(controller.Send(R"({"cmd":"DisconnectDevice","msgid":"bye"})"));
  EXPECT_EQ(d.Wait(30s), 0) << Read(log);

  // Read again after the process has ended, because the shutdown lines are written after the
  // earlier reads.
  const std::string text = Read(log);
  for (const char* line : {"INFO: Client status changed from Not Logged In to Login Successful",
                           "INFO: Client status changed from Login Successful to Logged In",
                           "INFO: My Public IP: 203.0.113.77", "INFO: Terminate Called",
                           "INFO: Received 'done' web socket signal with value false", "INFO: Veltrane: Shutdown"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing in\n" << text;
  }
  EXPECT_EQ(text.find("e2e-token"), std::string::npos) << "the token is never logged";
}

}  // namespace
}  // namespace veltrane::daemon
