// The daemon's WireGuard configuration against wireguard-go: the device is configured through
// its socket and read back both with our client and with `wg`, an independent reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/client.h"
#include "core/config.h"
#include "core/notifications.h"
#include "support/client_record.h"
#include "tunnels/controller_peer.h"
#include "tunnels/peer_table.h"
#include "tunnels/module.h"
#include "tunnels/peer_values.h"
#include "tunnels/wg_config.h"
#include "wgctrl/client.h"
#include "wgctrl_netns_fixture.h"

namespace veltrane::tunnels {
namespace {

using namespace std::chrono_literals;
using wgctrl::testing::RunProgram;
using wgctrl::testing::WgGoNamespace;

std::string NewKey() { return wgctrl::Key::GeneratePrivate().first.Base64(); }
std::string PublicOf(const std::string& priv) {
  return wgctrl::ParseKey(priv).first.PublicKey().first.Base64();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// `wg show <dev> <what>` as text.
std::string WgShow(const std::string& dev, const std::string& what) {
  auto r = RunProgram({"wg", "show", dev, what});
  EXPECT_EQ(r.status, 0) << "wg show " << dev << " " << what;
  return Trim(r.out);
}

// Keeps what would have gone to the controller.
class SentRecorder : public rpc::ControllerSender {
 public:
  Error Send(std::shared_ptr<const rpc::RPCMessageIdentifiable> r) override {
    std::lock_guard lk(mu_);
    sent_.push_back(r->ToJson());
    return Error();
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;  // guards sent_
  std::vector<std::string> sent_;
};

class TunnelsWgGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    dev_ = ns_.StartDevice(/*up=*/true);
    ASSERT_FALSE(dev_.empty());
    core::Config = core::Configuration{};
    core::Config.Wireguard.Device = dev_;
    core::Config.Wireguard.PrivateKey = NewKey();
    wg_ = std::make_unique<WireGuard>(clientData_);
    module_ = std::make_unique<Tunnels>(controller_, clientData_, nullptr, HostPeerActions(*wg_, clientData_),
                                        TunnelsOptions{.clientReadyTimeout = 20s});
  }
  void TearDown() override {
    module_.reset();
    wg_.reset();
  }

  // The device as our client reads it now.
  wgctrl::Device Read() {
    auto [client, err] = wgctrl::Client::Open();
    EXPECT_FALSE(err);
    auto [d, derr] = client->Device(dev_);
    EXPECT_FALSE(derr) << derr.text();
    return d;
  }
  // A peer of d (keep d alive while using it), or null.
  const wgctrl::Peer* Find(const wgctrl::Device& d, const std::string& pub) {
    for (const auto& p : d.peers) {
      if (p.public_key.Base64() == pub) return &p;
    }
    return nullptr;
  }
  static std::vector<std::string> Prefixes(const wgctrl::Peer& p) {
    std::vector<std::string> out;
    for (const auto& ip : p.allowed_ips) out.push_back(ip.text());
    std::sort(out.begin(), out.end());
    return out;
  }
  PeerData Peer(const std::string& name) {
    PeerData d;
    d.Name = name;
    d.WgKey = PublicOf(NewKey());
    d.Endpoint = "127.0.0.1:40001";
    d.VirtualIP = "100.64.0.9";
    d.PeerAllowedIPs = {"10.9.0.0/24"};
    d.AllowedIPs = {"tcp-10.1.2.5/24:443;10.3.0.1"};
    d.PeerAllowedPrefixes = WireGuardPrefixes(d.PeerAllowedIPs, "PeerAllowedIP");
    d.AllowedPrefixes = WireGuardPrefixes(d.AllowedIPs, "AllowedIP");
    return d;
  }

  WgGoNamespace ns_;
  std::string dev_;
  SentRecorder controller_;
  testing_support::TestClientData clientData_;
  std::unique_ptr<WireGuard> wg_;
  std::unique_ptr<Tunnels> module_;  // the real host actions; ends first, stopping its tasks
};

TEST_F(TunnelsWgGoTest, InitialiseWithPortZeroLearnsThePortWireGuardChoseAndDropsEarlierPeers) {
  // A peer left from an earlier run.
  std::string stale = PublicOf(NewKey());
  ASSERT_EQ(RunProgram({"wg", "set", dev_, "peer", stale, "allowed-ips", "10.200.0.0/16"}).status, 0);

  const std::string publicKey = wg_->WgInitialize(core::Config.Wireguard);
  EXPECT_NE(wg_->WgListenPort(), 0);
  EXPECT_EQ(std::to_string(wg_->WgListenPort()), WgShow(dev_, "listen-port"));
  EXPECT_EQ(WgShow(dev_, "public-key"), PublicOf(core::Config.Wireguard.PrivateKey));
  EXPECT_EQ(publicKey, PublicOf(core::Config.Wireguard.PrivateKey));
  EXPECT_EQ(WgShow(dev_, "peers"), "");

  auto devices = wg_->WgGetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Name, dev_);
  EXPECT_EQ(devices[0].Port, wg_->WgListenPort());
  EXPECT_EQ(devices[0].PublicKey, publicKey);
}

TEST_F(TunnelsWgGoTest, ConfiguredPortAndMarkAreApplied) {
  core::Config.Wireguard.Port = 47000 + ::getpid() % 1000;
  core::Config.Wireguard.FWmark = 0x51;
  wg_->WgInitialize(core::Config.Wireguard);
  EXPECT_EQ(WgShow(dev_, "listen-port"), std::to_string(core::Config.Wireguard.Port));
  EXPECT_EQ(WgShow(dev_, "fwmark"), "0x51");
  EXPECT_EQ(wg_->WgListenPort(), core::Config.Wireguard.Port);
}

TEST_F(TunnelsWgGoTest, PeerIsAddedWithItsPrefixesAndRemovedAgain) {
  wg_->WgInitialize(core::Config.Wireguard);
  PeerData d = Peer("svc");
  d.Initiate = true;
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  auto dev = Read();
  const wgctrl::Peer* p = Find(dev, d.WgKey);
  ASSERT_TRUE(p);
  EXPECT_EQ(Prefixes(*p), (std::vector<std::string>{"10.1.2.0/24", "10.3.0.1/32", "10.9.0.0/24", "100.64.0.9/32"}));
  ASSERT_TRUE(p->endpoint);
  EXPECT_EQ(p->endpoint->text(), "127.0.0.1:40001");
  EXPECT_EQ(p->persistent_keepalive, 30s);

  auto peers = wg_->WgGetPeers();
  ASSERT_EQ(peers.count(d.WgKey), 1u);
  EXPECT_EQ(peers[d.WgKey].DeviceName, dev_);
  EXPECT_EQ(peers[d.WgKey].Endpoint, "127.0.0.1:40001");
  EXPECT_EQ(peers[d.WgKey].LastHandshakeTime, std::chrono::system_clock::time_point{});

  ASSERT_FALSE(wg_->WgRemovePeer(d));
  EXPECT_EQ(WgShow(dev_, "peers"), "");
}

TEST_F(TunnelsWgGoTest, RoamingClientPeerGetsNoEndpointAndABadPresharedKeyStillConfigures) {
  wg_->WgInitialize(core::Config.Wireguard);
  clientData_.Update([](core::ClientFields& c) { c.EnableRoaming = true; });
  PeerData d = Peer("svc");
  d.Role = "U";
  d.WgPresharedKey = "not base64 at all";
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  wgctrl::Device dev = Read();
  const wgctrl::Peer* p = Find(dev, d.WgKey);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->endpoint);
  EXPECT_TRUE(p->preshared_key.IsZero());
  EXPECT_EQ(WgShow(dev_, "endpoints"), d.WgKey + "\t(none)");
}

TEST_F(TunnelsWgGoTest, KeyChangeLeavesTheOldKeysPeerWithoutTheMovedPrefixes) {
  wg_->WgInitialize(core::Config.Wireguard);
  PeerData d = Peer("svc");
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  std::string oldKey = d.WgKey;
  d.WgPrevKey = oldKey;
  d.WgKey = PublicOf(NewKey());
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  auto dev = Read();
  ASSERT_EQ(dev.peers.size(), 2u);
  const wgctrl::Peer* old = Find(dev, oldKey);
  const wgctrl::Peer* now = Find(dev, d.WgKey);
  ASSERT_TRUE(old && now);
  EXPECT_TRUE(old->allowed_ips.empty()) << "the prefixes moved to the new key";
  EXPECT_EQ(now->allowed_ips.size(), 4u);
}

// A PeerInfo repeated for a configured key updates the WireGuard peer in place: the session
// (handshake time, counters) stays, a new endpoint and new prefixes replace the old ones. The
// far end (a second wireguard-go) forgets us after the first handshake, so the peer could not
// get a session back if it were removed and added again.
TEST_F(TunnelsWgGoTest, RepeatedPeerInfoUpdatesThePeerInPlaceKeepingItsSession) {
  wg_->WgInitialize(core::Config.Wireguard);
  const std::string far = ns_.StartDevice(true);
  ASSERT_FALSE(far.empty());
  const std::string farKey = NewKey();
  const std::string keyFile = "/tmp/vt-tunnels-far-" + std::to_string(::getpid());
  {
    std::FILE* f = std::fopen(keyFile.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(farKey.c_str(), f);
    std::fclose(f);
  }
  const std::string ourKey = PublicOf(core::Config.Wireguard.PrivateKey);
  const int setFar = RunProgram({"wg", "set", far, "private-key", keyFile, "listen-port", "0", "peer", ourKey,
                                 "endpoint", "127.0.0.1:" + std::to_string(wg_->WgListenPort()), "allowed-ips",
                                 "100.64.0.1/32"})
                         .status;
  std::remove(keyFile.c_str());
  ASSERT_EQ(setFar, 0);

  PeerData d = Peer("svc");
  d.WgKey = PublicOf(farKey);
  d.Endpoint = "127.0.0.1:" + WgShow(far, "listen-port");
  d.Initiate = true;  // the keepalive starts the handshake at once
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  auto handshake = [&] { return WgShow(dev_, "latest-handshakes"); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handshake() == d.WgKey + "	0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(handshake(), d.WgKey + "	0") << "no handshake with the far end";
  ASSERT_EQ(RunProgram({"wg", "set", far, "peer", ourKey, "remove"}).status, 0);
  const std::string session = handshake();
  const std::int64_t rx = Find(Read(), d.WgKey)->rx_bytes;
  ASSERT_GT(rx, 0);

  struct Case {
    const char* what;
    std::string endpoint;
    std::vector<std::string> allowed, prefixes;
  };
  const Case cases[] = {
      {"the same peer again", d.Endpoint, d.AllowedIPs,
       {"10.1.2.0/24", "10.3.0.1/32", "10.9.0.0/24", "100.64.0.9/32"}},
      {"a new endpoint and new allowed IPs", "127.0.0.1:40009", {"10.5.0.0/16"},
       {"10.5.0.0/16", "10.9.0.0/24", "100.64.0.9/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.Endpoint = c.endpoint;
    d.AllowedIPs = c.allowed;
    d.AllowedPrefixes = WireGuardPrefixes(d.AllowedIPs, "AllowedIP");
    ASSERT_FALSE(wg_->WgConfigurePeer(d));
    auto dev = Read();
    const wgctrl::Peer* p = Find(dev, d.WgKey);
    ASSERT_TRUE(p);
    EXPECT_EQ(handshake(), session);
    EXPECT_GE(p->rx_bytes, rx);
    ASSERT_TRUE(p->endpoint);
    EXPECT_EQ(p->endpoint->text(), c.endpoint);
    EXPECT_EQ(Prefixes(*p), c.prefixes);
    EXPECT_EQ(dev.peers.size(), 1u);
  }
}

TEST_F(TunnelsWgGoTest, ListingsReportOnlyTheDaemonsOwnDevice) {
  std::string other = ns_.StartDevice(true);
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(RunProgram({"wg", "set", other, "peer", PublicOf(NewKey())}).status, 0);
  wg_->WgInitialize(core::Config.Wireguard);
  ASSERT_FALSE(wg_->WgConfigurePeer(Peer("svc")));

  auto devices = wg_->WgGetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Name, dev_);
  auto peers = wg_->WgGetPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.begin()->second.DeviceName, dev_);
}

TEST_F(TunnelsWgGoTest, ControllerPeerLivesUntilClientReady) {
  core::Config.Controller.Address = "127.0.0.1";
  wg_->WgInitialize(core::Config.Wireguard);
  clientData_.Update([](core::ClientFields& c) {
    auto p = std::make_shared<core::PolicyInfo>();
    p->Service = "svc-a";
    c.Policies = {p};
  });
  std::string controllerKey = PublicOf(NewKey());

  ConfigureWgControllerKey(*module_, controllerKey);
  const wgctrl::Peer* p = nullptr;
  auto dev = Read();
  p = Find(dev, controllerKey);
  ASSERT_TRUE(p);
  EXPECT_EQ(Prefixes(*p), std::vector<std::string>{"100.127.254.1/32"});
  ASSERT_TRUE(p->endpoint);
  EXPECT_EQ(p->endpoint->text(), "127.0.0.1:51820");

  ASSERT_TRUE(core::ClientReadyNotification().send_for(true, 5s));
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end && controller_.Sent().empty()) {
    std::this_thread::sleep_for(5ms);
  }
  module_->tasks().StopAll();
  EXPECT_EQ(controller_.Sent().size(), 1u);
  dev = Read();
  EXPECT_EQ(Find(dev, controllerKey), nullptr);
}

}  // namespace
}  // namespace veltrane::tunnels
