// A repeated PeerInfo updates the WireGuard peer in place. What the device holds afterwards must
// be what a fresh configuration from the latest PeerInfo gives: a field the latest message leaves
// out (preshared key, peer allowed IPs, virtual IP) must not survive from the earlier one. Checked
// on a real device behind its configuration socket, read back through the configuration client
// as `wg show` would.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.h"
#include "tunnels/tunnels.h"
#include "tunnels/wg_client.h"
#include "wgctrl/key.h"
#include "wireguard/device.h"
#include "wireguard/memory_bind.h"
#include "wireguard/memory_tun.h"
#include "wireguard/uapi_server.h"

namespace veltrane::tunnels::testing {
namespace {

const std::string kPeerKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kPsk = "cHNrLXNlY3JldC1wc2stc2VjcmV0LXBzay1zZWNyZXQ=";

// A "PeerInfo" message for peer "svc-a" with the given members.
std::string PeerInfo(const std::string& members) {
  return R"({"cmd":"PeerInfo","msgid":"MSG-1","peer_name":"svc-a","role":"S","wg_key":")" + kPeerKey +
         R"(","wg_ipaddress":"192.0.2.7","wg_port":51999,"public_ip":"198.51.100.1")" + members + "}";
}

class RepeatedPeerInfoTest : public TunnelsTest {
 protected:
  void SetUp() override {
    TunnelsTest::SetUp();
    char tmpl[] = "/tmp/vt-repeat-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    name_ = "rp" + std::to_string(::getpid() % 1000000);
    wg::DeviceOptions o;
    o.crypto_workers = 1;
    device_ = std::make_unique<wg::Device>(std::make_unique<wg::MemoryTun>(),
                                           std::make_unique<wg::MemoryBind>(net_, wg::IpAddr::V4(192, 0, 2, 1)), o);
    ASSERT_TRUE(wg::UapiListener::Open(name_, dir_, &listener_).ok());
    ASSERT_TRUE(listener_->Listen().ok());
    server_ = std::make_unique<wg::UapiServer>(*listener_, wg::UapiHandler::For(*device_));
    server_->Start([](const wg::Status&) {});
    wg_ = std::make_unique<WireGuard>(clientData_, ClientOptions());
    // The device's configuration goes through the real client; the rest is recorded.
    PeerActions actions = recorder_.Actions();
    actions.configurePeer = [this](const PeerData& d) { return wg_->WgConfigurePeer(d); };
    Rebuild({}, nullptr, actions);
    core::Config.Client.Role = "U";
    core::Config.Wireguard.Device = name_;
    core::Config.Wireguard.PrivateKey = wgctrl::Key::GeneratePrivate().first.Base64();
    wg_->WgInitialize(core::Config.Wireguard);
  }
  void TearDown() override {
    module_.reset();
    server_.reset();
    listener_.reset();
    device_.reset();
    std::filesystem::remove_all(dir_);
    TunnelsTest::TearDown();
  }

  wgctrl::Client::Options ClientOptions() const {
    wgctrl::Client::Options o;
    o.socket_dir = dir_;
    return o;
  }
  // The peer as the device lists it.
  wgctrl::Peer Listed() {
    auto [client, cerr] = wgctrl::Client::Open(ClientOptions());
    EXPECT_FALSE(cerr);
    auto [dev, err] = client->Device(name_);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(dev.peers.size(), 1u);
    return dev.peers.empty() ? wgctrl::Peer{} : dev.peers.front();
  }
  // Takes the peer off the device, so that the next PeerInfo configures it afresh.
  void RemoveFromDevice() {
    auto [client, cerr] = wgctrl::Client::Open(ClientOptions());
    ASSERT_FALSE(cerr);
    wgctrl::Config cfg;
    wgctrl::PeerConfig pc;
    pc.public_key = wgctrl::ParseKey(kPeerKey).first;
    pc.remove = true;
    cfg.peers.push_back(pc);
    ASSERT_FALSE(client->ConfigureDevice(name_, cfg));
  }

  std::shared_ptr<wg::MemoryNetwork> net_ = std::make_shared<wg::MemoryNetwork>();
  std::unique_ptr<wg::Device> device_;
  std::unique_ptr<wg::UapiListener> listener_;
  std::unique_ptr<wg::UapiServer> server_;
  std::string dir_, name_;
};

// Leaves out the fields that change with every handshake.
struct Configured {
  wgctrl::Key psk;
  std::optional<wgctrl::Endpoint> endpoint;
  std::chrono::seconds keepalive;
  std::vector<std::string> allowed;
  friend bool operator==(const Configured&, const Configured&) = default;
};
Configured Of(const wgctrl::Peer& p) {
  Configured c{p.preshared_key, p.endpoint, p.persistent_keepalive, {}};
  for (const auto& ip : p.allowed_ips) c.allowed.push_back(ip.text());
  std::sort(c.allowed.begin(), c.allowed.end());
  return c;
}

TEST_F(RepeatedPeerInfoTest, AFieldLeftOutOfTheLatestPeerInfoIsWhatAFreshConfigurationGives) {
  struct Case {
    const char* name;
    std::string first, latest;
  };
  const std::string psk = R"(,"wg_presharedkey":")" + kPsk + R"(")";
  const Case cases[] = {
      {"preshared key dropped", psk + R"(,"vip":"100.64.0.9")", R"(,"vip":"100.64.0.9")"},
      {"preshared key empty", psk + R"(,"vip":"100.64.0.9")", R"(,"vip":"100.64.0.9","wg_presharedkey":"")"},
      {"peer allowed IPs dropped", R"(,"vip":"100.64.0.9","peer_allowed_ips":["10.9.0.0/24"],"allowed_ips":["10.1.0.0/16"])",
       R"(,"vip":"100.64.0.9","allowed_ips":["10.1.0.0/16"])"},
      {"allowed IPs dropped", R"(,"vip":"100.64.0.9","allowed_ips":["10.1.0.0/16"])", R"(,"vip":"100.64.0.9")"},
      {"endpoint moved", R"(,"vip":"100.64.0.9","initiate":true)",
       R"(,"vip":"100.64.0.9","initiate":true,"wg_ipaddress":"192.0.2.8","wg_port":51000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(processPeerInfo(module(), PeerInfo(c.first)));
    ASSERT_FALSE(processPeerInfo(module(), PeerInfo(c.latest)));
    Configured updated = Of(Listed());
    RemoveFromDevice();
    ASSERT_FALSE(processPeerInfo(module(), PeerInfo(c.latest)));
    Configured fresh = Of(Listed());
    EXPECT_EQ(updated.psk.Hex(), fresh.psk.Hex());
    EXPECT_EQ(updated.allowed, fresh.allowed);
    EXPECT_EQ(updated.endpoint, fresh.endpoint);
    EXPECT_EQ(updated.keepalive, fresh.keepalive);
    RemoveFromDevice();
  }
}

TEST_F(RepeatedPeerInfoTest, APresharedKeyThatTheControllerDropsIsGoneFromTheDevice) {
  ASSERT_FALSE(processPeerInfo(module(), PeerInfo(R"(,"vip":"100.64.0.9","wg_presharedkey":")" + kPsk + R"(")")));
  EXPECT_EQ(Listed().preshared_key.Base64(), kPsk);
  ASSERT_FALSE(processPeerInfo(module(), PeerInfo(R"(,"vip":"100.64.0.9")")));
  EXPECT_TRUE(Listed().preshared_key.IsZero());
}

}  // namespace
}  // namespace veltrane::tunnels::testing
