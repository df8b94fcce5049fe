// The controller's temporary peer after a login: configured and probed, then removed when
// ClientReady arrives or the wait times out, and in both cases followed by tunnel initiation.
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "core/notifications.h"
#include "fixture.h"
#include "tunnels/controller_peer.h"
#include "tunnels/wg_client.h"
#include "wgctrl/fake_device.h"
#include "wgctrl/key.h"

namespace veltrane::tunnels::testing {
namespace {

using namespace std::chrono_literals;

class ControllerPeerTest : public TunnelsTest {
 protected:
  void SetUp() override {
    TunnelsTest::SetUp();
    char tmpl[] = "/tmp/vt-tunnels-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string device = "fc" + std::to_string(::getpid() % 1000000);
    fake_ = std::make_unique<wgctrl::testing::FakeDevice>(dir_ + "/" + device + ".sock",
                                                          wgctrl::testing::FakeDevice::Mode::kReply, "errno=0\n\n");
    wgctrl::Client::Options o;
    o.socket_dir = dir_;
    wg_ = std::make_unique<WireGuard>(clientData_, o);
    core::Config.Wireguard.Device = device;
    core::Config.Wireguard.PrivateKey = wgctrl::Key::GeneratePrivate().first.Base64();
    core::Config.Controller.Address = "127.0.0.1";
    key_ = wgctrl::Key::GeneratePrivate().first.Base64();
    clientData_.Update([](core::ClientFields& c) {
      auto p = std::make_shared<core::PolicyInfo>();
      p->Name = "web";
      p->Service = "svc-a";
      c.Policies = {p};
    });
  }
  void TearDown() override {
    module_.reset();
    fake_.reset();
    std::filesystem::remove_all(dir_);
    TunnelsTest::TearDown();
  }
  // The module with the real WireGuard configuration (against the fake socket), the recording
  // prober and the given wait for ClientReady; then the device set up.
  void Start(std::chrono::milliseconds clientReadyTimeout) {
    Rebuild({.clientReadyTimeout = clientReadyTimeout}, &prober_, HostPeerActions(*wg_, clientData_));
    wg_->WgInitialize(core::Config.Wireguard);
  }
  std::vector<std::string> Sets() {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests()) {
      if (r.starts_with("set=1\n") && r.find("private_key=") == std::string::npos) out.push_back(r);
    }
    return out;
  }
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::string dir_, key_;
  std::unique_ptr<wgctrl::testing::FakeDevice> fake_;
  struct RecordingProber : PeerProber {
    void SendPing(const std::shared_ptr<Peer>& p) override { pinged.push_back(p->Snapshot()); }
    std::vector<PeerData> pinged;  // written by the probe task, read once the tasks have stopped
  } prober_;
  std::vector<PeerData>& pinged_ = prober_.pinged;
};

TEST_F(ControllerPeerTest, ClientReadyEndsTheWaitAtOnceThenThePeerGoesAndTunnelsAreRequested) {
  Start(10s);
  auto start = std::chrono::steady_clock::now();
  ConfigureWgControllerKey(module(), key_);
  auto sets = Sets();
  ASSERT_EQ(sets.size(), 1u);  // the add
  EXPECT_NE(sets[0].find("endpoint=127.0.0.1:51820\n"), std::string::npos) << sets[0];
  EXPECT_NE(sets[0].find("allowed_ip=100.127.254.1/32\n"), std::string::npos) << sets[0];
  EXPECT_EQ(sets[0].find("allowed_ip=", sets[0].find("allowed_ip=") + 1), std::string::npos) << "one prefix only";
  EXPECT_EQ(PeerList(module()).size(), 0u) << "the controller's peer is never in the table";

  ASSERT_TRUE(core::ClientReadyNotification().send_for(true, 5s));
  ASSERT_TRUE(WaitFor([&] { return controller_.Sent().size() == 1; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(controller_.Sent()[0].find(R"("service":"svc-a")"), std::string::npos);
  sets = Sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_NE(sets[1].find("remove=true"), std::string::npos);

  module().tasks().StopAll();
  ASSERT_EQ(pinged_.size(), 1u);
  EXPECT_EQ(pinged_[0].Name, "controller");
  EXPECT_EQ(pinged_[0].VirtualIP, "100.127.254.1");
  std::string text = log_.text();
  for (const char* line : {"Configure WG with Controller key ", "Got ClientReady Notification",
                           "Peer controller status changed from Peer Ready to Peer Removed",
                           "Configure WG Controller Key: Wireguard configuration for backend peer can be removed now"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_LT(text.find("Got ClientReady"), text.find("The number of policies in InitiateTunnels"));
}

// The controller sends ClientReady right behind the client parameters, so the receive task may
// offer it before the wait's own task has reached the queue: it must still count.
TEST_F(ControllerPeerTest, ClientReadyOfferedBeforeTheWaitBlocksStillEndsIt) {
  Start(10s);
  ConfigureWgControllerKey(module(), key_);
  EXPECT_TRUE(core::OfferClientReady());  // as the dispatcher does, at once and without waiting
  ASSERT_TRUE(WaitFor([&] { return controller_.Sent().size() == 1; }, 5s));
  EXPECT_TRUE(log_.contains("Got ClientReady Notification"));
  module().tasks().StopAll();
  // With no wait armed, a later ClientReady is dropped at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(core::OfferClientReady());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(ControllerPeerTest, WithoutClientReadyTheWaitTimesOutAndTunnelsAreStillRequested) {
  core::Config.Controller.UDPAddress = "127.0.0.2";
  Start(150ms);
  ConfigureWgControllerKey(module(), key_);
  EXPECT_NE(Sets()[0].find("endpoint=127.0.0.2:51820\n"), std::string::npos) << "the UDP address wins";
  ASSERT_TRUE(WaitFor([&] { return controller_.Sent().size() == 1; }, 5s));
  EXPECT_TRUE(log_.contains("ERROR: Timeout waiting for ClientReady Notification"));
  EXPECT_NE(Sets().back().find("remove=true"), std::string::npos);
}

TEST_F(ControllerPeerTest, AnEmptyKeyMakesNoPeerAndRequestsNoTunnels) {
  Start(50ms);
  ConfigureWgControllerKey(module(), "");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(log_.contains("ERROR: Missing Controller WGKey"));
  EXPECT_TRUE(Sets().empty());
  EXPECT_TRUE(controller_.Sent().empty());
}

}  // namespace
}  // namespace veltrane::tunnels::testing
