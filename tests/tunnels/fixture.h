#pragma once
// A peer table test bench: the host actions and the controller connection replaced by
// recorders, the logger captured, and the module's process-wide state reset around each test.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/config.h"
#include "support/log_capture.h"
#include "rpc/messages.h"
#include "tunnels/peer_table.h"
#include "tunnels/seams.h"
#include "tunnels/stale_peers.h"
#include "tunnels/tasks.h"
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
      return Error();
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
  std::vector<PeerData> Configured() {
    std::lock_guard lk(mu_);
    return configured_;
  }
  void Add(const std::string& s) {
    std::lock_guard lk(mu_);
    calls_.push_back(s);
  }

 private:
  std::mutex mu_;  // guards the two lists
  std::vector<std::string> calls_;
  std::vector<PeerData> configured_;
};

// Keeps what would have gone to the controller as JSON; fails like a missing connection while
// `connected` is false.
class FakeController {
 public:
  ControllerSender Sender() {
    return [this](std::shared_ptr<const rpc::RPCMessageIdentifiable> req) {
      std::lock_guard lk(mu_);
      if (!connected) return Error("no controller connection");
      sent_.push_back(req->ToJson());
      return Error();
    };
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::atomic<bool> connected{true};

 private:
  std::mutex mu_;  // guards sent_
  std::vector<std::string> sent_;
};

class TunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPeersForTests();
    SetPeerActions(recorder_.Actions());
    SetControllerSender(controller_.Sender());
    core::Config = core::Configuration{};
    core::Config.Client.Role = "U";
    core::AppNotify = false;
    core::Client.Update([](core::ClientFields& c) { c = core::ClientFields{}; });
    core::Client.SetAuthToken("tok-secret");
  }
  void TearDown() override {
    StopTasksForTests();
    ResetCleanerForTests();
    SetStaleCheckInterval(std::nullopt);
    SetPeerActions({});
    SetControllerSender({});
    ResetPeersForTests();
    ResetWgStateForTests();
    core::AppNotify = false;
  }

  ActionRecorder recorder_;
  FakeController controller_;
  testing_support::LogCapture log_;
};

}  // namespace veltrane::tunnels::testing
