// The real veltraned under a stand-in for systemd: NOTIFY_SOCKET names a datagram socket that
// the test reads. READY=1 comes once the device is up, STATUS= follows the client status as
// the daemon logs in to the controller stand-in, and STOPPING=1 comes on SIGTERM.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "daemon/daemon_process.h"
#include "daemon/tls_standin.h"
#include "support/temp_dir.h"
#include "util/json_text.h"

namespace veltrane::daemon {
namespace {

using namespace std::chrono_literals;

using testing_support::TempDir;
const auto Read = TempDir::ReadFile;

// systemd's end of the protocol: a datagram socket bound at a path.
class NotifySocket {
 public:
  // A failed bind leaves fd_ at -1, which ok() reports, so the test can stop before it starts a
  // daemon that has nobody to talk to.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte less than the field holds: sa starts out zeroed, so the path keeps its closing
    // zero.
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      // Marks the descriptor as gone, so the destructor does not close the same number a second
      // time.
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next message, or nothing within the limit.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    // One datagram is one message, so a single recv takes it whole, up to the 4096 bytes of the
    // buffer. A timeout and an error both come back as nothing.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceNotify, ReadyWithTheDeviceUpThenStatusChangesThenStoppingOnSigterm) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  TlsStandIn standIn(dir, "203.0.113.78");
  devcontroller::DevController& controller = standIn.controller;
  // Plays the controller's side of the login: LoginReq is answered with a token, and the
  // ClientInfo that follows with the node's virtual IP. Text that does not parse, or any other
  // command, gets no reply.
  controller.SetResponder([](const std::string& text) -> std::vector<std::string> {
    boost::json::value v;
    if (json::JsonParse(text, v) || !v.is_object()) return {};
    auto& m = v.as_object();
    // Looking up a missing key adds a null member in Boost.JSON, so the type is checked before the
    // text is taken.
    const std::string id = m["msgid"].is_string() ? std::string(m["msgid"].as_string()) : "";
    if (m["cmd"] == "LoginReq") return {R"({"cmd":"LoginResp","msgid":")" + id + R"(","token":"t","wg_controller_key":""})"};
    if (m["cmd"] == "ClientInfo") return {R"({"cmd":"ClientParams","msgid":"p","vip":"100.100.78.2"})"};
    return {};
  });

  // Bound before the daemon starts: a datagram sent to a path where no socket is bound is lost,
  // and READY=1 could be missed.
  NotifySocket notify(dir + "/notify.sock");
  ASSERT_TRUE(notify.ok());
  // At most five digits after the prefix, so eight characters, well within the 15 that Linux
  // allows for an interface name.
  const std::string device = "vtn" + std::to_string(::getpid() % 100000);
  const std::string log = dir + "/veltrane.log", config = dir + "/node.json";
  // The unnamed stream closes at the end of this statement, so the file is complete when the
  // daemon opens it.
  std::ofstream(config) << "{" << standIn.ControllerJson() << ","
                        << R"("client":{"name":"notify-node","domain":"t","password":"pw","role":"U",)"
                        << R"("log_file":")" << log << R"("},"wireguard":{"device":")" << device << R"("}})";

  Daemon d(config, {"SSL_CERT_FILE=" + standIn.ca, "NOTIFY_SOCKET=" + dir + "/notify.sock", "STATE_DIRECTORY=" + dir});
  ASSERT_GT(d.pid, 0);

  // Everything the daemon says, in order, until it has logged in.
  std::vector<std::string> said;
  bool device_up_when_ready = false;
  while (std::find(said.begin(), said.end(), "STATUS=Logged In") == said.end()) {
    auto m = notify.Next(30s);
    ASSERT_TRUE(m) << "said so far: " << ::testing::PrintToString(said) << "\n" << Read(log);
    // A datagram can hold several assignments, one to a line, so it is split before the lines are
    // looked at.
    std::istringstream lines(*m);
    for (std::string l; std::getline(lines, l);) {
      // Looked up as soon as the line is read, because a check after the loop would also pass for
      // a device that came up too late.
      if (l == "READY=1") device_up_when_ready = ::if_nametoindex(device.c_str()) != 0;
      said.push_back(l);
    }
  }
  // The position of a line, or said.size() if it is absent. A missing "Login Successful" therefore
  // fails the last of the order checks below, since it would then rank after "Logged In".
  const auto at = [&](const std::string& s) { return std::find(said.begin(), said.end(), s) - said.begin(); };
  ASSERT_LT(at("READY=1"), static_cast<long>(said.size())) << ::testing::PrintToString(said);
  EXPECT_TRUE(device_up_when_ready) << "READY=1 before " << device << " existed";
  EXPECT_LT(at("READY=1"), at("STATUS=Login Successful")) << ::testing::PrintToString(said);
  EXPECT_LT(at("STATUS=Login Successful"), at("STATUS=Logged In")) << ::testing::PrintToString(said);

  // The pid was checked to be above zero, which matters here: kill with 0 or -1 would signal far
  // more than the daemon.
  ASSERT_EQ(::kill(d.pid, SIGTERM), 0);
  bool stopping = false;
  // Other messages may still come before STOPPING=1. The 20 seconds apply to the wait for one
  // message, not to the whole loop.
  while (!stopping) {
    auto m = notify.Next(20s);
    ASSERT_TRUE(m) << "no STOPPING=1 after SIGTERM\n" << Read(log);
    stopping = m->find("STOPPING=1") != std::string::npos;
  }
  // STOPPING=1 just announces the end; the exit status shows that the shutdown also finished in
  // order.
  EXPECT_EQ(d.Wait(30s), 0) << Read(log);
}

}  // namespace
}  // namespace veltrane::daemon
