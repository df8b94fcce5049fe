// The Linux side of the device: the TUN, the UDP bind, main_wireguard's helpers and the
// configuration client against our socket. The test process moves into a private network
// namespace of its own first, so interfaces and ports never touch the host's and vanish with
// the process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "daemon/wg_main.h"
#include "wgctrl/client.h"
#include "wireguard/bind_linux.h"
#include "wireguard/device.h"
#include "wireguard/memory_tun.h"
#include "wireguard/tun_linux.h"
#include "wireguard/uapi_server.h"

namespace veltrane::wg {
namespace {

bool SetFlags(const char* name, bool up) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

int MtuOf(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int mtu = ::ioctl(s, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
  ::close(s);
  return mtu;
}

class PrivateNetns : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(SetFlags("lo", true));
  }
};
const auto* const kNetns = ::testing::AddGlobalTestEnvironment(new PrivateNetns);

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// ---- TUN ----

TEST(LinuxTun, CreatedWithItsNameMtuAndNonBlocking) {
  std::unique_ptr<LinuxTun> tun;
  ASSERT_TRUE(LinuxTun::Create("vtl0", LinuxTun::kDefaultMtu, &tun).ok());
  EXPECT_EQ(tun->Name(), "vtl0");
  EXPECT_EQ(tun->Mtu(), 1420);
  EXPECT_EQ(MtuOf("vtl0"), 1420);
  EXPECT_TRUE(::fcntl(tun->fd(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(tun->IsUp());
}

TEST(LinuxTun, AdoptsAnInheritedDescriptorAndReportsItsRealName) {
  int fd = ::open("/dev/net/tun", O_RDWR);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "vtadopt%d");  // the kernel picks the number
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  std::unique_ptr<LinuxTun> tun;
  ASSERT_TRUE(LinuxTun::Adopt(fd, LinuxTun::kDefaultMtu, &tun).ok());
  EXPECT_EQ(tun->Name(), "vtadopt0");
  EXPECT_EQ(MtuOf("vtadopt0"), 1420);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST(LinuxTun, RefusesBadNamesAndDescriptors) {
  std::unique_ptr<LinuxTun> tun;
  EXPECT_FALSE(LinuxTun::Create("", 1420, &tun).ok());
  EXPECT_FALSE(LinuxTun::Create("sixteen_chars_xx", 1420, &tun).ok());
  EXPECT_FALSE(LinuxTun::Adopt(-1, 1420, &tun).ok());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(LinuxTun::Adopt(p[0], 1420, &tun).ok());  // not a TUN (and closed by Adopt)
  ::close(p[1]);
}

TEST(LinuxTun, ReportsUpAndDown) {
  std::unique_ptr<LinuxTun> tun;
  ASSERT_TRUE(LinuxTun::Create("vtl1", 1420, &tun).ok());
  std::mutex mu;
  std::vector<bool> seen;
  tun->SetStateCallback([&](bool up) {
    std::lock_guard l(mu);
    seen.push_back(up);
  });
  auto saw = [&](std::vector<bool> want) {
    std::lock_guard l(mu);
    return seen == want;
  };
  ASSERT_TRUE(SetFlags("vtl1", true));
  EXPECT_TRUE(Eventually([&] { return saw({true}); }));
  EXPECT_TRUE(tun->IsUp());
  ASSERT_TRUE(SetFlags("vtl1", false));
  EXPECT_TRUE(Eventually([&] { return saw({true, false}); }));
  tun->SetStateCallback(nullptr);
}

TEST(LinuxTun, MovesPacketsBothWaysAndCloseWakesTheReader) {
  std::unique_ptr<LinuxTun> tun;
  ASSERT_TRUE(LinuxTun::Create("vtl2", 1420, &tun).ok());
  ASSERT_EQ(std::system("ip addr add 10.9.0.1/24 dev vtl2 && ip link set vtl2 up"), 0);

  // Host -> TUN: a datagram to a tunnel address comes out of Read.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{AF_INET, 0, {htonl(0x0a090001)}, {}};
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in to{AF_INET, htons(9), {htonl(0x0a090002)}, {}};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  const size_t offset = 16;
  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(8);
  int got = 0;
  while (got < 3) {
    int n = tun->Read(bufs, sizes, offset);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
      const uint8_t* pkt = storage[i].data() + offset;
      if (sizes[i] == 32 && pkt[9] == 17 && pkt[19] == 2) ++got;  // IPv4 UDP to 10.9.0.2
    }
  }

  // TUN -> host: a UDP datagram from 10.9.0.2 written to the TUN reaches the socket.
  std::vector<uint8_t> pkt(offset + 28 + 5, 0);
  uint8_t* ip = pkt.data() + offset;
  const uint8_t hdr[20] = {0x45, 0, 0, 33, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 9, 0, 2, 10, 9, 0, 1};
  std::memcpy(ip, hdr, 20);
  uint16_t c = Checksum(ip, 20);
  ip[10] = c >> 8, ip[11] = c & 0xff;
  ip[20] = 0, ip[21] = 9;                    // source port 9
  std::memcpy(ip + 22, &local.sin_port, 2);  // destination port
  ip[24] = 0, ip[25] = 13;                   // UDP length; checksum 0
  std::memcpy(ip + 28, "hello", 5);
  std::span<uint8_t> one[1] = {std::span<uint8_t>(pkt)};
  ASSERT_TRUE(tun->Write(one, offset).ok());
  char buf[16] = {};
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(s, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");
  ::close(s);

  std::atomic<int> result{0};
  std::thread reader([&] {  // the host may still send its own packets (IPv6 solicitations)
    int n;
    while ((n = tun->Read(bufs, sizes, offset)) > 0) {
    }
    result = n;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tun->Close();
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_FALSE(tun->Write(one, offset).ok());
}

// ---- UDP bind ----

struct Received {
  std::vector<Datagram> msgs{LinuxBind::kBatch};
  std::vector<std::vector<uint8_t>> storage{LinuxBind::kBatch, std::vector<uint8_t>(2048)};
  Received() {
    for (size_t i = 0; i < msgs.size(); ++i) msgs[i].buf = storage[i];
  }
};

TEST(LinuxBind, PortZeroGivesOnePortForBothFamiliesAndATakenPortFails) {
  LinuxBind a, b;
  uint16_t port = 0, other = 0;
  std::vector<ReceiveFn> fns;
  ASSERT_TRUE(a.Open(0, &port, &fns).ok());
  EXPECT_NE(port, 0);
  EXPECT_EQ(fns.size(), 2u);  // IPv4 and IPv6
  Status st = b.Open(port, &other, &fns);
  EXPECT_EQ(st.code, EADDRINUSE) << st.message;
  a.Close();
  fns.clear();  // the sockets close when their receive functions go, as the device joins them
  EXPECT_TRUE(b.Open(port, &other, &fns).ok()) << "the port is free again once closed";
  EXPECT_EQ(other, port);
}

TEST(LinuxBind, SendsBatchesAndRecordsTheStickySource) {
  LinuxBind a, b;
  uint16_t pa = 0, pb = 0;
  std::vector<ReceiveFn> fa, fb;
  ASSERT_TRUE(a.Open(0, &pa, &fa).ok());
  ASSERT_TRUE(b.Open(0, &pb, &fb).ok());
  for (const char* addr : {"127.0.0.1", "::1"}) {
    Endpoint to{*IpAddr::Parse(addr), pb};
    std::vector<std::array<uint8_t, 100>> data(40);
    std::vector<std::span<const uint8_t>> spans;
    for (size_t i = 0; i < data.size(); ++i) {
      data[i].fill(static_cast<uint8_t>(i));
      spans.emplace_back(data[i]);
    }
    ASSERT_TRUE(a.Send(spans, to).ok()) << addr;
    ReceiveFn& recv = fb[to.addr.family == 4 ? 0 : 1];
    Received r;
    size_t total = 0;
    int first = 0;
    while (total < data.size()) {
      int n = recv(r.msgs);
      ASSERT_GT(n, 0);
      if (!first) first = n;
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(r.msgs[i].size, 100u);
        EXPECT_EQ(r.storage[i][0], static_cast<uint8_t>(total + i)) << "order kept";
        EXPECT_EQ(r.msgs[i].source.addr, to.addr);
        EXPECT_EQ(r.msgs[i].source.port, pa);
        EXPECT_EQ(r.msgs[i].source.src, to.addr) << "arrived on the loopback address";
      }
      total += n;
    }
    EXPECT_GT(first, 1) << "one call takes a batch";
  }
}

TEST(LinuxBind, StickySourceThatLeftTheHostFallsBackToRouting) {
  LinuxBind a, b;
  uint16_t pa = 0, pb = 0;
  std::vector<ReceiveFn> fa, fb;
  ASSERT_TRUE(a.Open(0, &pa, &fa).ok());
  ASSERT_TRUE(b.Open(0, &pb, &fb).ok());
  Endpoint to{*IpAddr::Parse("127.0.0.1"), pb, *IpAddr::Parse("192.0.2.44"), 0};
  const uint8_t byte = 7;
  std::span<const uint8_t> one[1] = {std::span<const uint8_t>(&byte, 1)};
  ASSERT_TRUE(a.Send(one, to).ok());
  Received r;
  ASSERT_EQ(fb[0](r.msgs), 1);
  EXPECT_EQ(r.msgs[0].source.src, *IpAddr::Parse("127.0.0.1"));
}

TEST(LinuxBind, CloseWakesBlockedReceivers) {
  LinuxBind a;
  uint16_t port = 0;
  std::vector<ReceiveFn> fns;
  ASSERT_TRUE(a.Open(0, &port, &fns).ok());
  std::atomic<int> results{0};
  std::vector<std::thread> threads;
  for (auto& fn : fns)
    threads.emplace_back([&, fn]() mutable {
      Received r;
      if (fn(r.msgs) == -1) ++results;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(results.load(), 2);
  const uint8_t byte = 1;
  std::span<const uint8_t> one[1] = {std::span<const uint8_t>(&byte, 1)};
  EXPECT_FALSE(a.Send(one, Endpoint{*IpAddr::Parse("127.0.0.1"), port}).ok());
}

TEST(LinuxBind, PortInUseIsErrno98OnTheSocket) {
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{AF_INET, 0, {0}, {}};
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  DeviceOptions o;
  o.crypto_workers = 1;
  Device dev(std::make_unique<MemoryTun>(), std::make_unique<LinuxBind>(), o);
  UapiSession session(UapiHandler::For(dev));
  std::string out;
  session.Feed("set=1\nlisten_port=" + std::to_string(ntohs(sa.sin_port)) + "\n\n", &out);
  EXPECT_EQ(out, "errno=-98\n\n");
  out.clear();
  session.Feed("set=1\nlisten_port=0\n\nget=1\n\n", &out);
  EXPECT_EQ(out.substr(0, 9), "errno=0\n\n") << "the device keeps serving";
  ::close(taken);
}

// ---- the configuration client against our socket ----

TEST(WgctrlAgainstOurDevice, ConfiguresAndListsThroughTheSocket) {
  const std::string dir = "/tmp/vt_devtest_" + std::to_string(::getpid());
  DeviceOptions o;
  o.crypto_workers = 1;
  Device dev(std::make_unique<MemoryTun>(), std::make_unique<LinuxBind>(), o);
  std::unique_ptr<UapiListener> listener;
  ASSERT_TRUE(UapiListener::Open("vtc0", dir, &listener).ok());
  ASSERT_TRUE(listener->Listen().ok());
  UapiServer server(*listener, UapiHandler::For(dev));
  server.Start(nullptr);

  auto [client, err] = wgctrl::Client::Open({.socket_dir = dir});
  ASSERT_FALSE(err) << err.text();
  wgctrl::Key priv = wgctrl::Key::GeneratePrivate().first;
  wgctrl::Key p1 = wgctrl::Key::GeneratePrivate().first.PublicKey().first;
  wgctrl::Key p2 = wgctrl::Key::GeneratePrivate().first.PublicKey().first;
  wgctrl::Key psk = wgctrl::Key::GenerateRandom().first;
  wgctrl::Config cfg;
  cfg.private_key = priv;
  cfg.listen_port = 0;
  cfg.fwmark = 51;
  cfg.replace_peers = true;
  wgctrl::PeerConfig a{.public_key = p1,
                       .preshared_key = psk,
                       .endpoint = wgctrl::ParseEndpoint("127.0.0.1:9").first,
                       .replace_allowed_ips = true,
                       .allowed_ips = {wgctrl::ParseIpPrefix("10.5.0.0/16").first,
                                       wgctrl::ParseIpPrefix("fd05::/64").first}};
  wgctrl::PeerConfig b{.public_key = p2,
                       .persistent_keepalive = std::chrono::seconds(25),
                       .allowed_ips = {wgctrl::ParseIpPrefix("10.6.0.1/32").first}};
  cfg.peers = {a, b};
  ASSERT_FALSE(client->ConfigureDevice("vtc0", cfg)) << "configure";

  auto [d, gerr] = client->Device("vtc0");
  ASSERT_FALSE(gerr) << gerr.text();
  EXPECT_EQ(d.private_key, priv);
  EXPECT_EQ(d.public_key, priv.PublicKey().first);
  EXPECT_EQ(d.listen_port, dev.listen_port());
  EXPECT_NE(d.listen_port, 0);
  EXPECT_EQ(d.fwmark, 51u);
  ASSERT_EQ(d.peers.size(), 2u);
  EXPECT_EQ(d.peers[0].public_key, p1);
  EXPECT_EQ(d.peers[0].preshared_key, psk);
  ASSERT_TRUE(d.peers[0].endpoint);
  EXPECT_EQ(d.peers[0].endpoint->text(), "127.0.0.1:9");
  EXPECT_EQ(d.peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(d.peers[0].protocol_version, 1);
  EXPECT_EQ(d.peers[1].persistent_keepalive, std::chrono::seconds(25));

  auto [all, lerr] = client->Devices();
  ASSERT_FALSE(lerr) << lerr.text();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "vtc0");

  wgctrl::Config change;
  change.peers = {wgctrl::PeerConfig{.public_key = p1, .remove = true}};
  ASSERT_FALSE(client->ConfigureDevice("vtc0", change));
  EXPECT_EQ(client->Device("vtc0").first.peers.size(), 1u);
  EXPECT_TRUE(client->Device("nosuchdev").second) << "an unknown name is an error";

  server.Close();
  client->Close();
  std::filesystem::remove_all(dir);
}

// ---- main_wireguard's helpers ----

TEST(MainWireGuard, LogLevelFromEnvironmentThenConfiguration) {
  struct Case {
    const char* env;
    const char* config;
    int level;
  } cases[] = {
      {"debug", "", 3},        {"verbose", "", 3},    {"error", "debug", 1},
      {"silent", "debug", 0},  {nullptr, "debug", 3}, {nullptr, "silent", 0},
      {nullptr, "verbose", 1}, {nullptr, "", 1},      {"info", "debug", 3},
      {"", "error", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(daemon::WireGuardLogLevel(c.env, c.config), c.level)
        << (c.env ? c.env : "(unset)") << " / " << c.config;
}

TEST(MainWireGuard, InheritedDescriptorNumbers) {
  int fd = -1;
  EXPECT_TRUE(daemon::ParseInheritedFd("3", &fd));
  EXPECT_EQ(fd, 3);
  for (const char* bad : {"", "abc", "-1", "3x", " 3", "4294967296", "99999999999"})
    EXPECT_FALSE(daemon::ParseInheritedFd(bad, &fd)) << bad;
}

}  // namespace
}  // namespace veltrane::wg
