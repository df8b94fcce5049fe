// What the WireGuard configuration sends, read from the requests a fake configuration socket
// receives: the order of allowed IPs, the endpoint rule, preshared keys, one set per peer, and
// the start-up configuration. The behaviour on a real device is in tests/netns/tunnels_*.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.h"
#include "tunnels/peer_values.h"
#include "tunnels/wg_client.h"
#include "wgctrl/fake_device.h"
#include "wgctrl/key.h"

namespace veltrane::tunnels::testing {
namespace {

using wgctrl::testing::FakeDevice;

std::string Hex(const std::string& base64) { return wgctrl::ParseKey(base64).first.Hex(); }

// The lines of a request that begin with key=, in order, values only.
std::vector<std::string> Values(const std::string& req, const std::string& key) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = req.find("\n" + key + "=", pos)) != std::string::npos) {
    pos += key.size() + 2;
    out.push_back(req.substr(pos, req.find('\n', pos) - pos));
  }
  return out;
}

class WgRequestTest : public TunnelsTest {
 protected:
  void SetUp() override {
    TunnelsTest::SetUp();
    char tmpl[] = "/tmp/vt-tunnels-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    device_ = "fk" + std::to_string(::getpid() % 1000000);
    fake_ = std::make_unique<FakeDevice>(dir_ + "/" + device_ + ".sock", FakeDevice::Mode::kReply, "errno=0\n\n");
    wgctrl::Client::Options o;
    o.socket_dir = dir_;
    o.timeout = std::chrono::milliseconds(2000);
    wg_ = std::make_unique<WireGuard>(clientData_, o);
    core::Config.Wireguard.Device = device_;
    core::Config.Wireguard.PrivateKey = wgctrl::Key::GeneratePrivate().first.Base64();
    publicKey_ = wg_->WgInitialize(core::Config.Wireguard);
  }
  void TearDown() override {
    fake_.reset();
    std::filesystem::remove_all(dir_);
    TunnelsTest::TearDown();
  }
  // The set requests after start-up.
  std::vector<std::string> Sets() {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests()) {
      if (r.starts_with("set=1\n")) out.push_back(r);
    }
    return out;
  }

  PeerData Peer() {
    PeerData d;
    d.Name = "svc";
    d.WgKey = wgctrl::Key::GeneratePrivate().first.Base64();
    d.Endpoint = "192.0.2.7:51999";
    d.PublicIP = "198.51.100.1";
    d.VirtualIP = "100.64.0.9";
    d.PeerAllowedIPs = {"10.9.0.5/24", ""};
    d.AllowedIPs = {"tcp-10.1.2.0/24:443;10.3.0.1", "10.4.0.0/40", "gw.example.org"};
    ReadPrefixes(d);
    return d;
  }
  // The prefixes as the peer information's handling reads them.
  static void ReadPrefixes(PeerData& d) {
    d.PeerAllowedPrefixes = WireGuardPrefixes(d.PeerAllowedIPs, "PeerAllowedIP");
    d.AllowedPrefixes = WireGuardPrefixes(d.AllowedIPs, "AllowedIP");
  }

  std::string dir_, device_, publicKey_;
  std::unique_ptr<FakeDevice> fake_;
};

TEST_F(WgRequestTest, StartUpSetsTheKeyAndReplacesPeersLeavingPortAndMarkAtZero) {
  auto sets = Sets();
  ASSERT_EQ(sets.size(), 1u);
  auto priv = wgctrl::ParseKey(core::Config.Wireguard.PrivateKey).first;
  EXPECT_EQ(Values(sets[0], "private_key"), std::vector<std::string>{priv.Hex()});
  EXPECT_EQ(Values(sets[0], "replace_peers"), std::vector<std::string>{"true"});
  EXPECT_TRUE(Values(sets[0], "listen_port").empty());
  EXPECT_TRUE(Values(sets[0], "fwmark").empty());
  EXPECT_EQ(publicKey_, priv.PublicKey().first.Base64());
  EXPECT_EQ(wg_->WgGetMyPublicKey(), publicKey_);
  EXPECT_EQ(core::Config.Wireguard.PublicKey, "") << "the caller keeps the key, not the set-up";
  EXPECT_TRUE(log_.contains("Configured wireguard device " + device_ + " public-key "));
  EXPECT_FALSE(log_.contains(core::Config.Wireguard.PrivateKey));
}

// A stored key whose last character has its unused bits set (written by another encoder) is the
// key it spells: the device starts with it, as earlier builds did, and the controller's keys
// of that spelling configure their peer.
TEST_F(WgRequestTest, KeysWithTheUnusedBitsSetAreTheKeysTheySpell) {
  auto priv = wgctrl::ParseKey(core::Config.Wireguard.PrivateKey).first;
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto loose = [](std::string text) {
    text[42] = kAlphabet[kAlphabet.find(text[42]) | 3];
    return text;
  };
  core::Config.Wireguard.PrivateKey = loose(priv.Base64());
  ASSERT_NE(core::Config.Wireguard.PrivateKey, priv.Base64());
  EXPECT_EQ(wg_->WgInitialize(core::Config.Wireguard), priv.PublicKey().first.Base64());
  EXPECT_EQ(Values(Sets().back(), "private_key"), std::vector<std::string>{priv.Hex()});

  PeerData d = Peer();
  const std::string canonicalPeer = d.WgKey;
  const std::string psk = wgctrl::Key::GenerateRandom().first.Base64();
  d.WgKey = loose(canonicalPeer);
  d.WgPresharedKey = loose(psk);
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  EXPECT_EQ(Values(Sets().back(), "public_key"), std::vector<std::string>{Hex(canonicalPeer)});
  EXPECT_EQ(Values(Sets().back(), "preshared_key"), std::vector<std::string>{Hex(psk)});
  EXPECT_FALSE(wg_->WgRemovePeer(d));
  EXPECT_EQ(Values(Sets().back(), "remove"), std::vector<std::string>{"true"});
}

TEST_F(WgRequestTest, PeerIsSetInOneRequestWithItsAllowedIPsInOrder) {
  PeerData d = Peer();
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  // The same peer again: no removal first, so the device updates the key's peer in place.
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  auto sets = Sets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[1], sets[2]);
  const std::string& add = sets[1];
  EXPECT_EQ(Values(add, "public_key"), std::vector<std::string>{Hex(d.WgKey)});
  EXPECT_TRUE(Values(add, "remove").empty());
  EXPECT_TRUE(Values(add, "replace_peers").empty());
  EXPECT_EQ(Values(add, "replace_allowed_ips"), std::vector<std::string>{"true"});
  // Virtual IP first, then what lies behind the peer, then the policies; host bits cleared, and
  // a prefix that does not parse (/40) and a host name (firewall rules only) skipped.
  EXPECT_EQ(Values(add, "allowed_ip"),
            (std::vector<std::string>{"100.64.0.9/32", "10.9.0.0/24", "10.1.2.0/24", "10.3.0.1/32"}));
  EXPECT_EQ(Values(add, "persistent_keepalive_interval"), std::vector<std::string>{"30"});
  EXPECT_TRUE(log_.contains("ERROR: ERROR parsing AllowedIP address '10.4.0.0/40': "));
  EXPECT_TRUE(log_.contains("ERROR: ERROR parsing AllowedIP address 'gw.example.org/32': "));
  EXPECT_TRUE(log_.contains("Add PeerAllowedIP 10.9.0.5/24 to wireguard for peer svc"));
  EXPECT_TRUE(log_.contains("Added peer svc 198.51.100.1 192.0.2.7:51999 (192.0.2.7:51999) I=false " + d.WgKey +
                            " to wireguard"));
}

TEST_F(WgRequestTest, WithoutVirtualIPTheEndpointAddressComesFirst) {
  PeerData d = Peer();
  d.VirtualIP.clear();
  d.PeerAllowedIPs.clear();
  d.AllowedIPs = {"10.1.0.0/16"};
  ReadPrefixes(d);
  core::Config.Wireguard.Keepalive = 7;
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  EXPECT_EQ(Values(Sets().back(), "allowed_ip"), (std::vector<std::string>{"192.0.2.7/32", "10.1.0.0/16"}));
  EXPECT_EQ(Values(Sets().back(), "persistent_keepalive_interval"), std::vector<std::string>{"7"});
}

TEST_F(WgRequestTest, EndpointIsLeftToRoamingOnlyForANonInitiatingClientPeer) {
  struct Case {
    bool initiate;
    std::string role;
    bool roaming, endpointSet;
  };
  const Case cases[] = {
      {false, "U", true, false}, {true, "U", true, true},   {false, "S", true, true},
      {false, "U", false, true}, {false, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("initiate=%t role=%s roaming=%t", c.initiate, c.role, c.roaming));
    clientData_.Update([&](core::ClientFields& f) { f.EnableRoaming = c.roaming; });
    PeerData d = Peer();
    d.Initiate = c.initiate;
    d.Role = c.role;
    ASSERT_FALSE(wg_->WgConfigurePeer(d));
    EXPECT_EQ(Values(Sets().back(), "endpoint"),
              c.endpointSet ? std::vector<std::string>{"192.0.2.7:51999"} : std::vector<std::string>{});
  }
  EXPECT_TRUE(log_.contains("Not setting wireguard endpoint for svc to enable roaming"));
  // The log line still shows the resolved endpoint.
  EXPECT_TRUE(log_.contains("(192.0.2.7:51999) I=false"));
}

TEST_F(WgRequestTest, PresharedKeyIsSentAndABadOneBecomesZeroWithoutLoggingIt) {
  PeerData d = Peer();
  std::string psk = wgctrl::Key::GenerateRandom().first.Base64();
  d.WgPresharedKey = psk;
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  EXPECT_EQ(Values(Sets().back(), "preshared_key"), std::vector<std::string>{Hex(psk)});

  d.WgPresharedKey = "not-a-key-but-a-secret-all-the-same";
  ASSERT_FALSE(wg_->WgConfigurePeer(d));
  EXPECT_EQ(Values(Sets().back(), "preshared_key"), std::vector<std::string>{std::string(64, '0')});
  EXPECT_TRUE(log_.contains("ERROR: ERROR base64 decode of PresharedKey: "));
  EXPECT_FALSE(log_.contains(psk));
  EXPECT_FALSE(log_.contains("not-a-key-but-a-secret"));
  EXPECT_FALSE(log_.contains(Hex(psk)));
}

TEST_F(WgRequestTest, BadKeyOrEndpointConfiguresNothing) {
  PeerData bad = Peer();
  bad.WgKey = "short";
  EXPECT_TRUE(wg_->WgConfigurePeer(bad));
  EXPECT_TRUE(log_.contains("ERROR base64 decode of WgKey 'short': "));
  EXPECT_TRUE(wg_->WgRemovePeer(bad));
  EXPECT_TRUE(log_.contains("Bad Public Key 'short' for peer svc"));

  for (std::string ep : {"fd00::1:51820", ":51820", "192.0.2.7"}) {
    PeerData d = Peer();
    d.Endpoint = ep;
    EXPECT_TRUE(wg_->WgConfigurePeer(d)) << ep;
    EXPECT_TRUE(log_.contains("ERROR resolving UDP address '" + ep + "': ")) << ep;
  }
  // Nothing but the start-up configuration reached the device.
  EXPECT_EQ(Sets().size(), 1u);
}

TEST_F(WgRequestTest, RemovePeerWithoutKeyDoesNothing) {
  PeerData d = Peer();
  d.WgKey.clear();
  EXPECT_FALSE(wg_->WgRemovePeer(d));
  EXPECT_EQ(Sets().size(), 1u);
  d.WgKey = Peer().WgKey;
  EXPECT_FALSE(wg_->WgRemovePeer(d));
  EXPECT_EQ(Values(Sets().back(), "remove"), std::vector<std::string>{"true"});
  EXPECT_TRUE(log_.contains("Removed peer svc (WG Key: " + d.WgKey + ") from wireguard"));
}

TEST_F(WgRequestTest, AFailedOperationDropsTheClientAndTheNextOneOpensAFreshOne) {
  fake_.reset();  // the device goes away
  PeerData d = Peer();
  EXPECT_TRUE(wg_->WgRemovePeer(d));
  EXPECT_TRUE(log_.contains("failed to configure device " + device_));
  EXPECT_TRUE(log_.contains("Disconnected from Wireguard"));
  fake_ = std::make_unique<FakeDevice>(dir_ + "/" + device_ + ".sock", FakeDevice::Mode::kReply, "errno=0\n\n");
  EXPECT_FALSE(wg_->WgRemovePeer(d));
  std::string text = log_.text();
  EXPECT_NE(text.find("Connected to Wireguard", text.find("Disconnected from Wireguard")), std::string::npos);
}

}  // namespace
}  // namespace veltrane::tunnels::testing
