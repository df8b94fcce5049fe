#include <gtest/gtest.h>

#include "wgctrl/uapi.h"
#include "wgctrl/uapi_fixtures.h"

namespace veltrane::wgctrl::uapi {
namespace {

TEST(UapiResponse, ReadsWireguardGoAnswer) {
  Device d;
  d.name = "wg9";
  Error err = ParseGetResponse(fixtures::kGoGetResponse, &d);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(d.name, "wg9");
  ASSERT_TRUE(d.private_key && d.public_key);
  // The public key is derived from the private key; wg prints the same.
  EXPECT_EQ(d.public_key->Base64(), "FJaqjirXaRmztFPGDERX0gPSiiChA0dWpQxOxueBVhk=");
  EXPECT_EQ(d.listen_port, 51999);
  EXPECT_EQ(d.fwmark, 0x1234u);
  ASSERT_EQ(d.peers.size(), 1u);
  const Peer& p = d.peers[0];
  EXPECT_EQ(p.public_key.Base64(), "F0Y2be5XlmWRM9SVt+wvNHFEXh1G2E14I0ff01G7gno=");
  EXPECT_EQ(p.preshared_key.Base64(), "kZjVg1fifAxzY4GvvVXV6sww1SA8/GUPvnHks22zprY=");
  EXPECT_EQ(p.endpoint->text(), "127.0.0.1:5555");
  EXPECT_EQ(p.persistent_keepalive, std::chrono::seconds(25));
  EXPECT_EQ(p.protocol_version, 1);
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[1].text(), "fd00::/64");
  EXPECT_TRUE(p.last_handshake.IsZero());

  // The device side answers with the same bytes.
  EXPECT_EQ(SerializeGetResponse(d), fixtures::kGoGetResponse);
}

TEST(UapiResponse, ReadsCountersHandshakeAndSeveralPeers) {
  std::string a(64, '1'), b(64, '2');
  std::string msg = "listen_port=7\npublic_key=" + a +
                    "\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123456789"
                    "\nrx_bytes=9223372036854775807\ntx_bytes=42\nendpoint=[fd00::9]:51820"
                    "\npublic_key=" + b + "\nallowed_ip=0.0.0.0/0\nerrno=0\n\n";
  Device d;
  ASSERT_FALSE(ParseGetResponse(msg, &d));
  EXPECT_FALSE(d.private_key);
  EXPECT_FALSE(d.public_key);
  ASSERT_EQ(d.peers.size(), 2u);
  EXPECT_EQ(d.peers[0].last_handshake, (HandshakeTime{1700000000, 123456789}));
  EXPECT_EQ(d.peers[0].last_handshake.ToTimePoint().time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  EXPECT_EQ(d.peers[0].rx_bytes, INT64_MAX);
  EXPECT_EQ(d.peers[0].tx_bytes, 42);
  EXPECT_EQ(d.peers[0].endpoint->text(), "[fd00::9]:51820");
  EXPECT_FALSE(d.peers[1].endpoint);
  EXPECT_EQ(d.peers[1].allowed_ips[0].text(), "0.0.0.0/0");
  EXPECT_EQ(d.peers[0].path_mtu, 0) << "absent: not learnt";
  EXPECT_EQ(d.peers[0].send_failures, 0);

  // A zero private key is no key; keys we do not know are skipped wherever they are.
  Device e;
  ASSERT_FALSE(ParseGetResponse("private_key=" + std::string(64, '0') +
                                    "\nnew_device_key=x\npublic_key=" + a +
                                    "\nnew_peer_key=y\nerrno=0\n\n",
                                &e));
  EXPECT_FALSE(e.private_key);
  EXPECT_EQ(e.peers.size(), 1u);

  // Our device's own peer keys: the path MTU it learnt and the sends that failed. They are
  // written back as read, and only when set.
  Device own;
  const std::string with_path = "public_key=" + a + "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0"
                                "\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\npath_mtu=1280"
                                "\nsend_failures=17\nallowed_ip=10.0.0.0/8\n";
  ASSERT_FALSE(ParseGetResponse(with_path + "errno=0\n\n", &own));
  ASSERT_EQ(own.peers.size(), 1u);
  EXPECT_EQ(own.peers[0].path_mtu, 1280);
  EXPECT_EQ(own.peers[0].send_failures, 17);
  EXPECT_EQ(SerializeGetResponse(own), "public_key=" + a + "\npreshared_key=" + std::string(64, '0') + "\n" +
                                           with_path.substr(11 + 64 + 1) + "errno=0\n\n");

  Device empty;
  ASSERT_FALSE(ParseGetResponse("errno=0\n\n", &empty));
  EXPECT_TRUE(empty.peers.empty());
}

TEST(UapiResponse, RejectsMalformedGetResponses) {
  const std::string pk = "public_key=" + std::string(64, 'a') + "\n";
  struct Case {
    std::string msg;
    const char* want;  // part of the error text
  } cases[] = {
      {"", "not ended"},
      {"errno=0\n", "not ended"},
      {"listen_port=1\n\n", "not end with errno"},  // missing errno
      {"listen_port=1\nerrno=\n\n", "errno"},
      {"errno=abc\n\n", "errno"},
      {"errno=-22\n\n", "errno=-22 (Invalid argument)"},
      {"errno=0\nlisten_port=1\n\n", "not end with errno"},
      {"errno=0\nerrno=0\n\n", "errno before the end"},
      {"errno=0\n\nerrno=0\n\n", "after the end"},
      {"private_key=zz\nerrno=0\n\n", "private_key"},
      {"private_key=" + std::string(64, 'g') + "\nerrno=0\n\n", "private_key"},
      {"listen_port=70000\nerrno=0\n\n", "listen_port"},
      {"fwmark=-1\nerrno=0\n\n", "fwmark"},
      {"public_key=12\nerrno=0\n\n", "public_key"},
      {pk + "rx_bytes=-1\nerrno=0\n\n", "rx_bytes"},
      {pk + "tx_bytes=9223372036854775808\nerrno=0\n\n", "tx_bytes"},
      {pk + "last_handshake_time_nsec=1000000000\nerrno=0\n\n", "nsec"},
      {pk + "endpoint=1.2.3.4\nerrno=0\n\n", "endpoint"},
      {pk + "allowed_ip=10.0.0.0/99\nerrno=0\n\n", "allowed_ip"},
      {pk + "path_mtu=65536\nerrno=0\n\n", "path_mtu"},
      {pk + "path_mtu=-1\nerrno=0\n\n", "path_mtu"},
      {pk + "send_failures=9223372036854775808\nerrno=0\n\n", "send_failures"},
      {"send_failures=1\nerrno=0\n\n", "before any public_key"},
      {pk + "listen_port=5\nerrno=0\n\n", "after the first peer"},
      {"endpoint=1.2.3.4:5\nerrno=0\n\n", "before any public_key"},
      {"listen_port=" + std::string(2000, '1') + "\nerrno=0\n\n", "too long"},
      {"garbage\nerrno=0\n\n", "without '='"},
  };
  for (const auto& c : cases) {
    Device d;
    d.listen_port = 9;
    Error err = ParseGetResponse(c.msg, &d);
    ASSERT_TRUE(err) << "accepted: " << c.msg.substr(0, 80);
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
    EXPECT_EQ(d.listen_port, 9) << "output changed on failure";
  }
}

// Error texts reach the daemon's log: a malformed secret must not be quoted in them.
TEST(UapiResponse, MalformedSecretsAreNotQuotedInErrors) {
  const std::string secret = std::string(63, 'c') + "x";
  const std::string pk = "public_key=" + std::string(64, 'a') + "\n";
  for (const std::string& msg : {"private_key=" + secret + "\nerrno=0\n\n",
                                 pk + "preshared_key=" + secret + "\nerrno=0\n\n"}) {
    Device d;
    Error err = ParseGetResponse(msg, &d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
  }
  RequestResult r = ParseRequest("set=1\nprivate_key=" + secret + "\n\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.text().find(secret), std::string::npos) << r.error.text();
}

TEST(UapiResponse, SetResponses) {
  EXPECT_FALSE(ParseSetResponse("errno=0\n\n"));
  struct Case {
    const char* msg;
    const char* want;
  } cases[] = {
      {"errno=-22\n\n", "errno=-22 (Invalid argument)"},
      {"errno=-98\n\n", "errno=-98 (Address already in use)"},
      {"errno=22\n\n", "errno=22"},
      {"\n", "single errno"},
      {"", "not ended"},
      {"errno=0\nx=1\n\n", "single errno"},
      {"errno=\n\n", "errno"},
      {"errno=--1\n\n", "errno"},
      {"errno=99999999999\n\n", "errno"},
  };
  for (const auto& c : cases) {
    Error err = ParseSetResponse(c.msg);
    ASSERT_TRUE(err) << c.msg;
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
  }
  EXPECT_EQ(SerializeErrno(0), "errno=0\n\n");
  EXPECT_EQ(SerializeErrno(22), "errno=-22\n\n");
}

}  // namespace
}  // namespace veltrane::wgctrl::uapi
