// The UAPI text body against the configuration model, and a device configured and read back
// through it.
#include "wireguard/uapi.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "wireguard/device.h"
#include "wireguard/keys.h"
#include "wireguard/memory_bind.h"
#include "wireguard/memory_tun.h"

namespace veltrane::wg {
namespace {

const std::string kHexA(64, 'a');
const std::string kHexB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(UapiSet, ParsesDeviceAndPeerKeys) {
  DeviceConfig cfg;
  Status st = ParseUapiSet("private_key=" + kHexA + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n"
                           "public_key=" + kHexB + "\npreshared_key=" + kHexA +
                           "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::1/128\n"
                           "allowed_ip=-10.9.0.0/16\nprotocol_version=1\n"
                           "public_key=" + kHexA + "\nremove=true\n\nignored=after-blank-line\n",
                           &cfg);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(KeyToHex(*cfg.private_key), kHexA);
  EXPECT_EQ(*cfg.listen_port, 51820);
  EXPECT_EQ(*cfg.fwmark, 0u);
  EXPECT_TRUE(cfg.replace_peers);
  ASSERT_EQ(cfg.peers.size(), 2u);
  const PeerConfig& p = cfg.peers[0];
  EXPECT_EQ(KeyToHex(p.public_key), kHexB);
  EXPECT_EQ(p.endpoint->ToString(), "[2001:db8::1]:51820");
  EXPECT_EQ(*p.persistent_keepalive, 25);
  EXPECT_TRUE(p.replace_allowed_ips);
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[1].ToString(), "fd00::1/128");
  ASSERT_EQ(p.remove_allowed_ips.size(), 1u);
  EXPECT_EQ(p.remove_allowed_ips[0].ToString(), "10.9.0.0/16");
  EXPECT_TRUE(cfg.peers[1].remove);
}

TEST(UapiSet, RefusesBadInputWithEinval) {
  const std::string pk = "public_key=" + kHexB + "\n";
  const std::string bad[] = {
      "bogus=1\n",
      "private_key=" + kHexA.substr(1) + "\n",
      "private_key=" + std::string(63, 'a') + "g\n",
      "listen_port=65536\n",
      "listen_port=-1\n",
      "listen_port=\n",
      "fwmark=x\n",
      "replace_peers=false\n",
      "no equals sign\n",
      "remove=true\n",  // a peer key before any peer
      "public_key=zz\n",
      pk + "endpoint=1.2.3.4\n",
      pk + "endpoint=[1.2.3.4]:5\n",
      pk + "endpoint=::1:51820\n",
      pk + "allowed_ip=10.0.0.0/33\n",
      pk + "allowed_ip=10.0.0.256/8\n",
      pk + "persistent_keepalive_interval=70000\n",
      pk + "protocol_version=2\n",
      pk + "listen_port=1\n",  // a device key inside a peer
  };
  for (const std::string& text : bad) {
    DeviceConfig cfg;
    Status st = ParseUapiSet(text, &cfg);
    EXPECT_EQ(st.code, EINVAL) << text;
  }
}

TEST(UapiGet, DeviceReportsWhatWasSet) {
  auto net = std::make_shared<MemoryNetwork>();
  DeviceOptions o;
  o.run_timer_thread = false;
  Device dev(std::make_unique<MemoryTun>(), std::make_unique<MemoryBind>(net, IpAddr::V4(192, 0, 2, 1)), o);
  Key priv = GeneratePrivateKey(), peer1 = PublicKeyOf(GeneratePrivateKey()),
      peer2 = PublicKeyOf(GeneratePrivateKey());
  DeviceConfig cfg;
  ASSERT_TRUE(ParseUapiSet("private_key=" + KeyToHex(priv) + "\nlisten_port=51999\nfwmark=7\n"
                           "public_key=" + KeyToHex(peer1) + "\nendpoint=192.0.2.9:1\n"
                           "allowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n"
                           "public_key=" + KeyToHex(peer2) + "\npersistent_keepalive_interval=0\n"
                           "allowed_ip=10.2.0.0/16\n",
                           &cfg).ok());
  ASSERT_TRUE(dev.Apply(cfg).ok());
  std::string zero(64, '0');
  // 10.2.0.0/16 moved to the second peer.
  EXPECT_EQ(FormatUapiGet(dev.State()),
            "private_key=" + KeyToHex(priv) + "\nlisten_port=51999\nfwmark=7\n"
            "public_key=" + KeyToHex(peer1) + "\npreshared_key=" + zero + "\nprotocol_version=1\n"
            "endpoint=192.0.2.9:1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
            "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=10.1.0.0/16\n"
            "public_key=" + KeyToHex(peer2) + "\npreshared_key=" + zero + "\nprotocol_version=1\n"
            "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
            "persistent_keepalive_interval=0\nallowed_ip=10.2.0.0/16\n");
  // update_only never creates, replace_peers empties, a zero private key removes it.
  ASSERT_TRUE(ParseUapiSet("public_key=" + KeyToHex(PublicKeyOf(GeneratePrivateKey())) + "\nupdate_only=true\n", &cfg).ok());
  ASSERT_TRUE(dev.Apply(cfg).ok());
  EXPECT_EQ(dev.State().peers.size(), 2u);
  ASSERT_TRUE(ParseUapiSet("private_key=" + zero + "\nreplace_peers=true\n", &cfg).ok());
  ASSERT_TRUE(dev.Apply(cfg).ok());
  EXPECT_EQ(FormatUapiGet(dev.State()), "listen_port=51999\nfwmark=7\n");
  // A peer with the device's own public key is ignored.
  ASSERT_TRUE(ParseUapiSet("private_key=" + KeyToHex(priv) + "\npublic_key=" + KeyToHex(PublicKeyOf(priv)) + "\n", &cfg).ok());
  ASSERT_TRUE(dev.Apply(cfg).ok());
  EXPECT_TRUE(dev.State().peers.empty());
}

TEST(Keys, Base64AndHexForms) {
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i * 7);
  std::string b64 = KeyToBase64(k);
  EXPECT_EQ(b64.size(), 44u);
  EXPECT_EQ(*KeyFromBase64(b64), k);
  EXPECT_EQ(*KeyFromHex(KeyToHex(k)), k);
  EXPECT_FALSE(KeyFromBase64(b64.substr(0, 43)));
  EXPECT_FALSE(KeyFromBase64(b64.substr(0, 42) + "!="));
  // The last character carries two bits beyond the 32 bytes; they must be zero.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string noncanonical = b64;
  noncanonical[42] = alphabet[alphabet.find(b64[42]) ^ 1];
  EXPECT_FALSE(KeyFromBase64(noncanonical));
  EXPECT_FALSE(KeyFromHex(std::string(63, 'a')));
  EXPECT_FALSE(KeyFromHex(std::string(64, 'g')));
}

TEST(NetAddr, EndpointAndPrefixText) {
  EXPECT_EQ(Endpoint::Parse("192.0.2.1:51820")->ToString(), "192.0.2.1:51820");
  EXPECT_EQ(Endpoint::Parse("[::1]:1")->ToString(), "[::1]:1");
  EXPECT_FALSE(Endpoint::Parse("[::1]"));
  EXPECT_FALSE(Endpoint::Parse("host:1"));
  EXPECT_FALSE(Endpoint::Parse("1.2.3.4:99999"));
  EXPECT_EQ(IpPrefix::Parse("10.1.2.3/8")->ToString(), "10.0.0.0/8");
  EXPECT_EQ(IpPrefix::Parse("fd00::1")->ToString(), "fd00::1/128");
  EXPECT_EQ(IpPrefix::Parse("0.0.0.0/0")->ToString(), "0.0.0.0/0");
  EXPECT_TRUE(IpPrefix::Parse("10.0.0.0/8")->Contains(*IpAddr::Parse("10.255.0.1")));
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.0/8")->Contains(*IpAddr::Parse("::a00:1")));
}

}  // namespace
}  // namespace veltrane::wg
