#include <gtest/gtest.h>

#include <cerrno>

#include "wgctrl/uapi.h"
#include "wgctrl/uapi_fixtures.h"

namespace veltrane::wgctrl::uapi {
namespace {

Key MustHex(const char* hex) {
  auto [k, err] = ParseHexKey(hex);
  EXPECT_FALSE(err) << hex;
  return k;
}

IpPrefix MustPrefix(const char* text) {
  auto [p, err] = ParseIpPrefix(text);
  EXPECT_FALSE(err) << text;
  return p;
}

TEST(UapiRequest, SerializesAsWgSends) {
  Config cfg;
  cfg.private_key = MustHex("08a3f78b7a6343b602a62b9fd2f7d04883e5a2954cf1528bfc2d4e03df692c50");
  cfg.listen_port = 51999;
  cfg.fwmark = 0x1234;
  PeerConfig p;
  p.public_key = MustHex(fixtures::kPeerHex);
  p.preshared_key = MustHex("9198d58357e27c0c736381afbd55d5eacc30d5203cfc650fbe71e4b36db3a6b6");
  p.endpoint = Endpoint{IpAddr::V4(127, 0, 0, 1), 5555};
  p.persistent_keepalive = std::chrono::seconds(25);
  p.replace_allowed_ips = true;
  p.allowed_ips = {MustPrefix("10.0.0.0/24"), MustPrefix("fd00::/64")};
  cfg.peers.push_back(p);
  EXPECT_EQ(SerializeSetRequest(cfg), fixtures::kWgSetRequest);

  // A removal sends nothing but the key and the flag, whatever else the entry holds.
  Config rm;
  p.remove = true;
  rm.peers.push_back(p);
  EXPECT_EQ(SerializeSetRequest(rm), fixtures::kWgRemoveRequest);

  // Zero values that are present are sent: they clear the setting.
  Config clear;
  clear.private_key = Key();
  clear.listen_port = 40000;
  clear.fwmark = 0;
  clear.replace_peers = true;
  PeerConfig q;
  q.public_key = MustHex(fixtures::kPeerHex);
  q.endpoint = Endpoint{IpAddr::V4(127, 0, 0, 1), 1};
  q.replace_allowed_ips = true;
  q.allowed_ips = {MustPrefix("10.9.0.1/32")};
  clear.peers.push_back(q);
  EXPECT_EQ(SerializeSetRequest(clear), fixtures::kWgSetconfRequest);
  EXPECT_EQ(SerializeSetRequest(Config()), "set=1\n\n");
}

TEST(UapiRequest, ParsesWhatWgSends) {
  for (const char* msg : {fixtures::kWgSetRequest, fixtures::kWgSetconfRequest,
                          fixtures::kWgRemoveRequest}) {
    RequestResult r = ParseRequest(msg);
    ASSERT_EQ(r.errnum, 0) << msg << r.error.text();
    EXPECT_EQ(r.request.op, Operation::kSet);
    EXPECT_EQ(SerializeSetRequest(r.request.config), msg);
  }
  RequestResult r = ParseRequest(fixtures::kWgSetRequest);
  const Config& c = r.request.config;
  EXPECT_EQ(c.listen_port, 51999);
  EXPECT_EQ(c.fwmark, 0x1234u);
  EXPECT_FALSE(c.replace_peers);
  ASSERT_EQ(c.peers.size(), 1u);
  EXPECT_EQ(c.peers[0].endpoint->text(), "127.0.0.1:5555");
  EXPECT_EQ(c.peers[0].persistent_keepalive, std::chrono::seconds(25));
  EXPECT_EQ(c.peers[0].allowed_ips.size(), 2u);

  RequestResult get = ParseRequest("get=1\n\n");
  EXPECT_EQ(get.errnum, 0);
  EXPECT_EQ(get.request.op, Operation::kGet);
}

TEST(UapiRequest, SeveralPeersAndUpdateOnly) {
  std::string other(64, 'a');
  std::string msg = std::string("set=1\nreplace_peers=true\npublic_key=") + fixtures::kPeerHex +
                    "\nupdate_only=true\nprotocol_version=1\npublic_key=" + other +
                    "\nendpoint=[fd00::2]:7\nallowed_ip=0.0.0.0/0\n\n";
  RequestResult r = ParseRequest(msg);
  ASSERT_EQ(r.errnum, 0) << r.error.text();
  const Config& c = r.request.config;
  EXPECT_TRUE(c.replace_peers);
  ASSERT_EQ(c.peers.size(), 2u);
  EXPECT_TRUE(c.peers[0].update_only);
  EXPECT_FALSE(c.peers[0].endpoint);
  EXPECT_EQ(c.peers[1].public_key.Hex(), other);
  EXPECT_EQ(c.peers[1].endpoint->text(), "[fd00::2]:7");
  EXPECT_FALSE(c.peers[1].replace_allowed_ips);
}

TEST(UapiRequest, RejectsBadRequestsWithTheRightErrno) {
  const std::string pk = std::string("public_key=") + fixtures::kPeerHex + "\n";
  struct Case {
    std::string msg;
    int errnum;
  } cases[] = {
      {"get=1\nfoo=1\n\n", EINVAL},
      {"get=2\n\n", EPROTO},
      {"hello\n\n", EPROTO},
      {"\n", EPROTO},
      {"", EPROTO},
      {"set=1\n", EPROTO},                       // never ended
      {"set=1\nlisten_port=1", EPROTO},
      {"set=1\nnoequals\n\n", EPROTO},
      {"set=1\n\nget=1\n\n", EPROTO},            // two messages
      {"set=1\n" + std::string(5000, 'x') + "=1\n\n", EPROTO},
      {"set=1\nbogus=1\n\n", EINVAL},
      {"set=1\nprivate_key=zz\n\n", EINVAL},
      {"set=1\nprivate_key=" + std::string(63, 'a') + "\n\n", EINVAL},
      {"set=1\nlisten_port=65536\n\n", EINVAL},
      {"set=1\nlisten_port=-1\n\n", EINVAL},
      {"set=1\nlisten_port= 1\n\n", EINVAL},
      {"set=1\nlisten_port=\n\n", EINVAL},
      {"set=1\nfwmark=4294967296\n\n", EINVAL},
      {"set=1\nfwmark=0x10\n\n", EINVAL},
      {"set=1\nreplace_peers=false\n\n", EINVAL},
      {"set=1\nendpoint=1.2.3.4:5\n\n", EINVAL},  // peer key before any peer
      {"set=1\npublic_key=xyz\n\n", EINVAL},
      {"set=1\n" + pk + "listen_port=1\n\n", EINVAL},  // device key inside a peer
      {"set=1\n" + pk + "allowed_ip=1.2.3.4/40\n\n", EINVAL},
      {"set=1\n" + pk + "allowed_ip=1.2.3.4\n\n", EINVAL},
      {"set=1\n" + pk + "protocol_version=2\n\n", EINVAL},
      {"set=1\n" + pk + "endpoint=nohost:1\n\n", EINVAL},
      {"set=1\n" + pk + "persistent_keepalive_interval=65536\n\n", EINVAL},
      {"set=1\n" + pk + "remove=1\n\n", EINVAL},
      {"set=1\n" + pk + "preshared_key=\n\n", EINVAL},
      {"set=1\n" + pk + "last_handshake_time_sec=0\n\n", EINVAL},  // read-only key
  };
  for (const auto& c : cases) {
    RequestResult r = ParseRequest(c.msg);
    EXPECT_EQ(r.errnum, c.errnum) << c.msg.substr(0, 100);
    EXPECT_TRUE(r.error) << c.msg.substr(0, 100);
    EXPECT_TRUE(r.request.config.peers.empty());
  }
}

TEST(UapiRequest, FindsTheEndOfAMessage) {
  EXPECT_EQ(FindMessageEnd("get=1\n\n"), 7u);
  EXPECT_EQ(FindMessageEnd("get=1\n\nget=1\n\n"), 7u);
  EXPECT_EQ(FindMessageEnd("get=1\n"), std::string_view::npos);
  EXPECT_EQ(FindMessageEnd(""), std::string_view::npos);
  EXPECT_EQ(FindMessageEnd("\nget=1\n\n"), 1u);
}

}  // namespace
}  // namespace veltrane::wgctrl::uapi
