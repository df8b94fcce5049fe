// The configuration client against real wireguard-go devices, each in a namespace made by the
// test. What the client reads back is checked against what `wg show <dev> dump` prints for the
// same device, so both sides of the protocol are held to an independent implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "wgctrl/client.h"
#include "wgctrl_netns_fixture.h"

namespace veltrane::wgctrl {
namespace {

using namespace std::chrono_literals;
using testing::RunProgram;
using testing::WgGoNamespace;

Key NewKey() {
  auto [k, err] = Key::GeneratePrivate();
  EXPECT_FALSE(err);
  return k;
}

Key PublicOf(const Key& priv) {
  auto [k, err] = priv.PublicKey();
  EXPECT_FALSE(err);
  return k;
}

IpPrefix Prefix(const char* text) {
  auto [p, err] = ParseIpPrefix(text);
  EXPECT_FALSE(err) << text;
  return p;
}

Endpoint Ep(const char* text) {
  auto [e, err] = ParseEndpoint(text);
  EXPECT_FALSE(err) << text;
  return e;
}

// Our reading of a device in the format of `wg show <dev> dump`; peers sorted.
std::vector<std::string> DumpLines(const Device& d) {
  auto key_or_none = [](const std::optional<Key>& k) {
    return k && !k->IsZero() ? k->Base64() : std::string("(none)");
  };
  std::vector<std::string> lines;
  std::ostringstream first;
  first << key_or_none(d.private_key) << '\t' << key_or_none(d.public_key) << '\t'
        << d.listen_port << '\t';
  if (d.fwmark) {
    first << "0x" << std::hex << d.fwmark;
  } else {
    first << "off";
  }
  for (const Peer& p : d.peers) {
    std::ostringstream l;
    std::string ips;
    for (const IpPrefix& ip : p.allowed_ips) ips += (ips.empty() ? "" : ",") + ip.text();
    l << p.public_key.Base64() << '\t' << key_or_none(p.preshared_key) << '\t'
      << (p.endpoint ? p.endpoint->text() : "(none)") << '\t' << (ips.empty() ? "(none)" : ips)
      << '\t' << p.last_handshake.sec << '\t' << p.rx_bytes << '\t' << p.tx_bytes << '\t';
    if (p.persistent_keepalive.count()) {
      l << p.persistent_keepalive.count();
    } else {
      l << "off";
    }
    lines.push_back(l.str());
  }
  std::sort(lines.begin(), lines.end());
  lines.insert(lines.begin(), first.str());
  return lines;
}

std::vector<std::string> WgDump(const std::string& dev) {
  auto r = RunProgram({"wg", "show", dev, "dump"});
  EXPECT_EQ(r.status, 0) << "wg show " << dev << " dump";
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
  return lines;
}

const Peer* FindPeer(const Device& d, const Key& pub) {
  for (const Peer& p : d.peers) {
    if (p.public_key == pub) return &p;
  }
  return nullptr;
}

class WgctrlWireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok()) << "ip netns add " << ns_.name();
    dev_ = ns_.StartDevice();
    ASSERT_FALSE(dev_.empty()) << "wireguard-go did not start";
    auto [c, err] = Client::Open();
    ASSERT_FALSE(err) << err.text();
    client_ = std::move(c);
  }

  Device Read(const std::string& dev) {
    auto [d, err] = client_->Device(dev);
    EXPECT_FALSE(err) << err.text();
    return d;
  }

  WgGoNamespace ns_;
  std::string dev_;
  std::unique_ptr<Client> client_;
};

TEST_F(WgctrlWireguardGo, ConfiguresEveryFieldAndReadsBackWhatWgShows) {
  Key priv = NewKey(), a = PublicOf(NewKey()), b = PublicOf(NewKey()), psk = NewKey();
  Config cfg;
  cfg.private_key = priv;
  cfg.listen_port = 51820;
  cfg.fwmark = 0x1234;
  PeerConfig pa;
  pa.public_key = a;
  pa.preshared_key = psk;
  pa.endpoint = Ep("127.0.0.1:5555");
  pa.persistent_keepalive = 25s;
  pa.replace_allowed_ips = true;
  pa.allowed_ips = {Prefix("10.0.0.0/24"), Prefix("fd00::/64")};
  PeerConfig pb;
  pb.public_key = b;
  pb.endpoint = Ep("[fd00::2]:51821");
  pb.allowed_ips = {Prefix("10.1.0.1/32")};
  cfg.peers = {pa, pb};
  Error err = client_->ConfigureDevice(dev_, cfg);
  ASSERT_FALSE(err) << err.text();

  Device d = Read(dev_);
  EXPECT_EQ(d.name, dev_);
  EXPECT_EQ(d.private_key, priv);
  EXPECT_EQ(d.public_key, PublicOf(priv));
  EXPECT_EQ(d.listen_port, 51820);
  EXPECT_EQ(d.fwmark, 0x1234u);
  ASSERT_EQ(d.peers.size(), 2u);
  const Peer* ra = FindPeer(d, a);
  const Peer* rb = FindPeer(d, b);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->preshared_key, psk);
  EXPECT_EQ(ra->endpoint, pa.endpoint);
  EXPECT_EQ(ra->persistent_keepalive, 25s);
  EXPECT_EQ(ra->allowed_ips, pa.allowed_ips);
  EXPECT_EQ(ra->protocol_version, 1);
  EXPECT_TRUE(ra->last_handshake.IsZero());
  EXPECT_TRUE(rb->preshared_key.IsZero());
  EXPECT_EQ(rb->endpoint->text(), "[fd00::2]:51821");
  EXPECT_EQ(rb->persistent_keepalive, 0s);
  EXPECT_EQ(rb->allowed_ips, pb.allowed_ips);

  EXPECT_EQ(DumpLines(d), WgDump(dev_));

  // The other way round: what `wg set` writes, the client reads.
  Key c = PublicOf(NewKey());
  ASSERT_EQ(RunProgram({"wg", "set", dev_, "listen-port", "40001", "peer", c.Base64(), "endpoint",
                 "127.0.0.2:9", "persistent-keepalive", "7", "allowed-ips",
                 "10.5.0.0/16,fd05::/48"})
                .status,
            0);
  d = Read(dev_);
  EXPECT_EQ(d.listen_port, 40001);
  const Peer* rc = FindPeer(d, c);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->endpoint->text(), "127.0.0.2:9");
  EXPECT_EQ(rc->persistent_keepalive, 7s);
  EXPECT_EQ(rc->allowed_ips, (std::vector{Prefix("10.5.0.0/16"), Prefix("fd05::/48")}));
  EXPECT_EQ(DumpLines(d), WgDump(dev_));

  // The device shows up in the listing of every device.
  auto [all, lerr] = client_->Devices();
  ASSERT_FALSE(lerr) << lerr.text();
  auto it = std::find_if(all.begin(), all.end(), [&](const Device& x) { return x.name == dev_; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(DumpLines(*it), DumpLines(d));  // peers come in the device's own order
}

TEST_F(WgctrlWireguardGo, ReplacePeersRemoveAndReplaceAllowedIps) {
  Key a = PublicOf(NewKey()), b = PublicOf(NewKey()), c = PublicOf(NewKey());
  Config cfg;
  for (const Key& k : {a, b}) {
    PeerConfig p;
    p.public_key = k;
    p.allowed_ips = {Prefix(k == a ? "10.0.0.1/32" : "10.0.0.2/32")};
    cfg.peers.push_back(p);
  }
  ASSERT_FALSE(client_->ConfigureDevice(dev_, cfg));

  // Without replace-allowed-IPs the new prefix is added; with it, the list is replaced.
  Config add;
  add.peers.push_back({.public_key = a, .allowed_ips = {Prefix("10.9.0.0/16")}});
  ASSERT_FALSE(client_->ConfigureDevice(dev_, add));
  EXPECT_EQ(FindPeer(Read(dev_), a)->allowed_ips.size(), 2u);
  Config replace;
  replace.peers.push_back(
      {.public_key = a, .replace_allowed_ips = true, .allowed_ips = {Prefix("fd00::/8")}});
  ASSERT_FALSE(client_->ConfigureDevice(dev_, replace));
  EXPECT_EQ(FindPeer(Read(dev_), a)->allowed_ips, std::vector{Prefix("fd00::/8")});
  // Replacing with nothing empties the list.
  replace.peers[0].allowed_ips.clear();
  ASSERT_FALSE(client_->ConfigureDevice(dev_, replace));
  EXPECT_TRUE(FindPeer(Read(dev_), a)->allowed_ips.empty());

  Config remove;
  remove.peers.push_back({.public_key = a, .remove = true});
  ASSERT_FALSE(client_->ConfigureDevice(dev_, remove));
  Device d = Read(dev_);
  EXPECT_FALSE(FindPeer(d, a));
  EXPECT_TRUE(FindPeer(d, b));
  // Removing a peer that is not there is not an error.
  ASSERT_FALSE(client_->ConfigureDevice(dev_, remove));

  Config swap;
  swap.replace_peers = true;
  swap.peers.push_back({.public_key = c});
  ASSERT_FALSE(client_->ConfigureDevice(dev_, swap));
  d = Read(dev_);
  ASSERT_EQ(d.peers.size(), 1u);
  EXPECT_EQ(d.peers[0].public_key, c);

  // Replace-peers with no entries leaves none (the daemon's start-up does this).
  Config none;
  none.replace_peers = true;
  ASSERT_FALSE(client_->ConfigureDevice(dev_, none));
  EXPECT_TRUE(Read(dev_).peers.empty());
  EXPECT_EQ(DumpLines(Read(dev_)), WgDump(dev_));
}

TEST_F(WgctrlWireguardGo, ZeroValuesClearKeyMarkPresharedKeyAndKeepalive) {
  Key a = PublicOf(NewKey());
  Config set;
  set.private_key = NewKey();
  set.fwmark = 7;
  set.peers.push_back({.public_key = a, .preshared_key = NewKey(), .persistent_keepalive = 10s});
  ASSERT_FALSE(client_->ConfigureDevice(dev_, set));
  Device d = Read(dev_);
  ASSERT_TRUE(d.private_key);
  EXPECT_EQ(d.fwmark, 7u);

  Config clear;
  clear.private_key = Key();
  clear.fwmark = 0;
  clear.peers.push_back({.public_key = a, .preshared_key = Key(), .persistent_keepalive = 0s});
  ASSERT_FALSE(client_->ConfigureDevice(dev_, clear));
  d = Read(dev_);
  EXPECT_FALSE(d.private_key);
  EXPECT_FALSE(d.public_key);
  EXPECT_EQ(d.fwmark, 0u);
  ASSERT_EQ(d.peers.size(), 1u);
  EXPECT_TRUE(d.peers[0].preshared_key.IsZero());
  EXPECT_EQ(d.peers[0].persistent_keepalive, 0s);
  EXPECT_EQ(DumpLines(d), WgDump(dev_));

  // A port of 0 lets the device choose one, which it then reports.
  Config any_port;
  any_port.listen_port = 0;
  ASSERT_FALSE(client_->ConfigureDevice(dev_, any_port));
  EXPECT_NE(Read(dev_).listen_port, 0);
}

TEST_F(WgctrlWireguardGo, HandshakeTimeAndCountersOfTwoDevicesOverLoopback) {
  std::string dev2 = ns_.StartDevice(/*up=*/true);
  ASSERT_FALSE(dev2.empty());
  ASSERT_EQ(RunProgram({"ip", "-n", ns_.name(), "link", "set", dev_, "up"}).status, 0);
  Key k1 = NewKey(), k2 = NewKey();
  Config c1, c2;
  c1.private_key = k1;
  c1.listen_port = 52001;
  c1.peers.push_back({.public_key = PublicOf(k2), .endpoint = Ep("127.0.0.1:52002"),
                      .persistent_keepalive = 1s, .allowed_ips = {Prefix("10.77.0.2/32")}});
  c2.private_key = k2;
  c2.listen_port = 52002;
  c2.peers.push_back({.public_key = PublicOf(k1), .endpoint = Ep("127.0.0.1:52001"),
                      .allowed_ips = {Prefix("10.77.0.1/32")}});
  ASSERT_FALSE(client_->ConfigureDevice(dev2, c2));
  auto before = std::chrono::system_clock::now() - 1s;
  ASSERT_FALSE(client_->ConfigureDevice(dev_, c1));

  Peer p;
  for (int i = 0; i < 100; ++i) {
    p = Read(dev_).peers.at(0);
    if (!p.last_handshake.IsZero() && p.rx_bytes > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(p.last_handshake.IsZero()) << "no handshake between the two devices";
  EXPECT_GE(p.last_handshake.ToTimePoint(), before);
  EXPECT_LE(p.last_handshake.ToTimePoint(), std::chrono::system_clock::now());
  EXPECT_GT(p.tx_bytes, 0);
  EXPECT_GT(p.rx_bytes, 0);

  // Counters keep moving (keepalives every second): wg's reading lies between two of ours.
  std::vector<std::string> wg = WgDump(dev_);
  Peer after = Read(dev_).peers.at(0);
  ASSERT_EQ(wg.size(), 2u);
  std::istringstream fields(wg[1]);
  std::string pub, psk, ep, ips;
  std::int64_t hs = 0, rx = 0, tx = 0;
  fields >> pub >> psk >> ep >> ips >> hs >> rx >> tx;
  EXPECT_EQ(pub, PublicOf(k2).Base64());
  EXPECT_GE(hs, p.last_handshake.sec);
  EXPECT_LE(hs, after.last_handshake.sec);
  EXPECT_GE(rx, p.rx_bytes);
  EXPECT_LE(rx, after.rx_bytes);
  EXPECT_GE(tx, p.tx_bytes);
  EXPECT_LE(tx, after.tx_bytes);
}

TEST_F(WgctrlWireguardGo, DeviceRefusalsAndUnknownNamesAreErrors) {
  // Two devices in one namespace cannot share a UDP port: the device answers with an errno.
  std::string dev2 = ns_.StartDevice();
  ASSERT_FALSE(dev2.empty());
  Config port;
  port.listen_port = 52100;
  ASSERT_FALSE(client_->ConfigureDevice(dev_, port));
  Error err = client_->ConfigureDevice(dev2, port);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("errno=-98"), std::string::npos) << err.text();
  EXPECT_NE(Read(dev2).listen_port, 52100);

  std::string unknown = "wgc" + std::to_string(::getpid()) + "none";
  EXPECT_TRUE(client_->Device(unknown).second);
  Error cerr = client_->ConfigureDevice(unknown, port);
  ASSERT_TRUE(cerr);
  EXPECT_NE(cerr.text().find("no device"), std::string::npos) << cerr.text();
}

}  // namespace
}  // namespace veltrane::wgctrl
