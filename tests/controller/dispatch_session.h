#pragma once
// One controller connection against the stand-in with the real dispatcher (and, when asked,
// the real login task), plus hooks that record what login and dispatch asked of the modules
// outside the controller channel.
#include <cstdlib>
#include <deque>
#include <map>

#include <boost/json.hpp>

#include "controller/dispatch.h"
#include "controller/node_ports.h"
#include "controller/login.h"
#include "core/capacity.h"
#include "core/build_info.h"
#include "core/config.h"
#include "harness.h"
#include "login_echo_server.h"

namespace veltrane::testing {

// Calls made through the hooks, in order, as short texts ("Terminate svc", ...).
struct CallLog {
  std::mutex mu;  // guards calls
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

struct FakePeer {
  std::string eid, role;
};

inline const std::string kNodeKey = "hT3x0Qq2mYwq8xBv6i2m0zV3wKp9dLr1sE5fGh7jK1M=";

// Tunnels and host that record every call; peers come from `peers`. The health warnings
// raised through the ports stand in `standing` (code -> text) until cleared.
class RecordingPorts : public controller::TunnelsPort, public controller::HostPort, public health::WarningSink {
 public:
  explicit RecordingPorts(CallLog& log, std::map<std::string, FakePeer> peers = {}, std::string wgKey = kNodeKey)
      : log_(log), peers_(std::move(peers)), wgKey_(std::move(wgKey)) {}
  // The ports around the given runtime record (a channel's own).
  controller::NodePorts Ports(core::ClientData& clientData) { return {*this, *this, *this, clientData}; }

  void Raise(const health::WarningSpec& w) override {
    std::lock_guard lk(warningsMu_);
    standing_[w.code] = w.text;
  }
  void Clear(std::string_view code, std::string_view) override {
    std::lock_guard lk(warningsMu_);
    standing_.erase(std::string(code));
  }
  std::map<std::string, std::string> standing() {
    std::lock_guard lk(warningsMu_);
    return standing_;
  }

  std::optional<controller::PeerRef> peerGet(const std::string& name) override {
    auto it = peers_.find(name);
    if (it == peers_.end()) return std::nullopt;
    controller::PeerRef p;
    p.EnclaveId = it->second.eid;
    p.Role = it->second.role;
    CallLog& log = log_;
    p.Terminate = [&log, name] { log.add("Terminate " + name); };
    p.ChangeStatus = [&log, name](const std::string& s) { log.add("ChangeStatus " + name + " " + s); };
    return p;
  }
  Error sendPeerInfoReq(const core::PolicyInfo& p) override {
    log_.add("sendPeerInfoReq " + p.Name + "/" + p.Service);
    return Error();
  }
  Error processPeerInfo(const std::string&) override {
    log_.add("processPeerInfo");
    return Error();
  }
  void TerminatePeersFromAdapter(const std::string& k) override { log_.add("TerminatePeersFromAdapter " + k); }
  void ConfigureWgControllerKey(const std::string& k) override { log_.add("ConfigureWgControllerKey " + k); }
  void cleanPeersProcess() override { log_.add("cleanPeersProcess"); }
  std::string WgGetMyPublicKey() override { return wgKey_; }
  std::int64_t WgListenPort() override { return 51820; }
  void ForgetSavedState() override { log_.add("ForgetSavedState"); }
  void ConfigureInterface(const std::string& vip) override { log_.add("ConfigureInterface " + vip); }
  std::vector<std::string> myLocalAddresses() override { return {"192.0.2.2", "fd00::2"}; }

 private:
  CallLog& log_;
  const std::map<std::string, FakePeer> peers_;
  const std::string wgKey_;
  std::mutex warningsMu_;  // guards standing_
  std::map<std::string, std::string> standing_;
};

// The node's configuration for one test; restored afterwards.
struct NodeSetup {
  core::Configuration saved = core::Config;
  TempFile ca{Pki().caCertPem, "echo-ca"};
  explicit NodeSetup(const std::string& publicIpUrl = "https://127.0.0.1:1") {
    core::Config.Client.Name = "node-1";
    core::Config.Client.Domain = "example.test";
    core::Config.Client.Password = "pw-secret";
    core::Config.Client.Role = "U";
    core::Config.Client.Mesh = false;
    core::Config.Client.Gre = false;
    core::Config.Controller.PublicIpUrl = publicIpUrl;
    core::SetCapacity(3, 0);
    ::setenv("SSL_CERT_FILE", ca.path.c_str(), 1);  // the echo server's CA is the trusted one
  }
  ~NodeSetup() {
    core::Config = saved;
    ::unsetenv("SSL_CERT_FILE");
  }
};

inline boost::json::object Parse(const std::string& text) {
  boost::json::value v;
  if (json::JsonParse(text, v) || !v.is_object()) return {};
  return v.as_object();
}

// A running connection: stand-in, channel, dispatcher (with the given broker, if any); the
// login task when asked.
struct Session {
  devcontroller::DevController server{devcontroller::DevController::Options{}};
  Channel ch;
  controller::NodePorts ports;
  controller::BrokerHandler* broker;
  controller::Dispatcher dispatcher{ch.client, ports, broker};
  std::future<ConnectionOutcome> run;
  std::deque<boost::json::object> backlog;  // messages read but not yet asked for
  int barriers = 0;

  Session(bool login, RecordingPorts& recorder, controller::BrokerHandler* broker = nullptr)
      : ports(recorder.Ports(ch.clientData)), broker(broker) {
    ch.client.SetMessageHandler(&dispatcher);
    if (login) controller::InstallLoginTask(ch.client, ports);
  }
  ~Session() {
    if (run.valid() && run.wait_for(0s) != std::future_status::ready) {
      ch.client.WsDisconnect();
      run.wait();
    }
  }
  void Start() {
    EXPECT_FALSE(ch.machine.startedConnectionAttempt());
    run = std::async(std::launch::async, [this] { return ch.client.wsclient_start(PlainSettings(server.port())); });
    EXPECT_TRUE(server.WaitForSessions(1, 5s)) << "the connection did not come up";
    // Up, or already ended by the node (a failed login ends it at once).
    while (!ch.client.connected() && run.wait_for(1ms) != std::future_status::ready) {
    }
  }
  // The next message from the node whose "cmd" is `cmd` (earlier ones of other kinds are kept).
  std::optional<boost::json::object> Next(const std::string& cmd, std::chrono::milliseconds limit = 10s) {
    for (auto it = backlog.begin(); it != backlog.end(); ++it) {
      if ((*it)["cmd"] == cmd.c_str()) {
        auto m = *it;
        backlog.erase(it);
        return m;
      }
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = server.NextMessage(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!r) break;
      auto m = Parse(r->data);
      if (m["cmd"] == cmd.c_str()) return m;
      backlog.push_back(std::move(m));
    }
    return std::nullopt;
  }
  // Sends a message and waits until the node has handled it: messages are handled in order,
  // so the answer to a resolution request sent right after it marks its end.
  bool SendAndSettle(const std::string& text) {
    if (!server.Send(text)) return false;
    return Settle();
  }
  bool Settle() {
    const std::string id = "barrier-" + std::to_string(++barriers);
    server.Send(R"({"cmd":"ResolveFqdns","msgid":")" + id + R"(","fqdns":[]})");
    for (;;) {
      auto m = Next("FqndResolResp");
      if (!m) return false;
      if ((*m)["msgid"] == id.c_str()) return true;
    }
  }
  // The connection's result; a connection still running after 10 s fails the test and is
  // ended by the stand-in dropping it.
  ConnectionOutcome Wait() {
    if (run.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the connection did not end";
      server.Drop();
    }
    return run.get();
  }
};

}  // namespace veltrane::testing
