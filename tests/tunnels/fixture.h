#pragma once
// A peer table test bench: a fresh module object per test whose host actions and controller
// sender are recorders, around the test's own runtime record, with the logger captured.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/config.h"
#include "support/client_record.h"
#include "support/log_capture.h"
#include "rpc/messages.h"
#include "rpc/sender.h"
#include "tunnels/module.h"
#include "tunnels/peer_table.h"
#include "tunnels/stale_peers.h"
#include "tunnels/wg_config.h"

namespace veltrane::tunnels::testing {

// Records the host actions in the order they ran, as "action:peer name" (or ":virtual IP").
class ActionRecorder {
 public:
  PeerActions Actions() {
    PeerActions a;
    a.addRoutes = [this](const PeerData& d) { Add("addRoutes:" + d.Name); };
    a.addGatewayRoutes = [this](const PeerData& d) { Add("addGatewayRoutes:" + d.Name); };
    a.addUfwRoutes = [this](const PeerData& d) { Add("addUfwRoutes:" + d.Name); };
    a.removeGatewayRoutes = [this](const std::string& vip) { Add("removeGatewayRoutes:" + vip); };
    a.upScript = [this](const PeerData& d) { Add("upScript:" + d.Name); };
    a.downScript = [this](const PeerData& d) { Add("downScript:" + d.Name); };
    a.configurePeer = [this](const PeerData& d) {
      Add("configurePeer:" + d.Name);
      std::lock_guard lk(mu_);
      configured_.push_back(d);
      return configureFails ? Error("device refused the peer") : Error();
    };
    a.removePeer = [this](const PeerData& d) {
      Add("removePeer:" + d.Name);
      return Error();
    };
    return a;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
    configured_.clear();
  }
  std::vector<PeerData> Configured() {
    std::lock_guard lk(mu_);
    return configured_;
  }
  void Add(const std::string& s) {
    std::lock_guard lk(mu_);
    calls_.push_back(s);
  }
  std::atomic<bool> configureFails{false};  // configurePeer returns an error

 private:
  std::mutex mu_;  // guards the two lists
  std::vector<std::string> calls_;
  std::vector<PeerData> configured_;
};

// Keeps what would have gone to the controller as JSON; fails like a missing connection while
// `connected` is false.
class FakeController : public rpc::ControllerSender {
 public:
  Error Send(std::shared_ptr<const rpc::RPCMessageIdentifiable> req) override {
    if (onSend) onSend();
    std::lock_guard lk(mu_);
    if (!connected) return Error("no controller connection");
    sent_.push_back(req->ToJson());
    return Error();
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::atomic<bool> connected{true};
  std::function<void()> onSend;  // runs first in every Send (set before the module sends)

 private:
  std::mutex mu_;  // guards sent_
  std::vector<std::string> sent_;
};

class TunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Rebuild();
    core::Config = core::Configuration{};
    core::Config.Client.Role = "U";
    clientData_.SetAuthToken("tok-secret");
  }
  void TearDown() override { module_.reset(); }

  // A fresh module object (empty table, no tasks, no WireGuard state); the recorder's actions
  // unless `actions` are given, and the given prober and options.
  void Rebuild(TunnelsOptions options = {}, PeerProber* prober = nullptr,
               std::optional<PeerActions> actions = std::nullopt) {
    module_.reset();
    recorder_.Clear();
    module_ = std::make_unique<Tunnels>(controller_, clientData_, prober,
                                        actions ? *actions : recorder_.Actions(), options);
  }
  Tunnels& module() { return *module_; }

  testing_support::TestClientData clientData_;
  ActionRecorder recorder_;
  FakeController controller_;
  testing_support::LogCapture log_;
  std::unique_ptr<WireGuard> wg_;  // for the tests that configure a device (socket of their own)
  std::unique_ptr<Tunnels> module_;  // declared last: ends first, stopping its tasks
};

}  // namespace veltrane::tunnels::testing
