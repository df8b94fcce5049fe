// Reachability probes and the UDP probe responder on real ICMP and UDP.
//
//   ns C vhc 10.203.0.1 ---- 10.203.0.2 vhbc  ns B  vhb 10.201.0.2, .5 ---- 10.201.0.1 vha  ns A
//                                                                               vhx 10.202.0.1
//                                                                                 |
//                                                               ns C vhcx 10.202.0.2
//   (every interface name ends in the test's PID)
//
// The prober runs in A and sends out of vha only (the stand-in for the WireGuard device): a peer
// that A reaches only over vhx must not count as reachable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "health/icmp_echo.h"
#include "health/prober.h"
#include "health/udp_responder.h"
#include "hostnet_netns.h"
#include "support/log_capture.h"

namespace veltrane::health {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::Netns;
using tunnels::Peer;
using tunnels::PeerData;

const std::string kPid = std::to_string(::getpid());

// Runs fn on a thread of its own inside the namespace (sockets it opens live there).
template <class F>
auto InNs(const std::string& ns, F fn) {
  decltype(fn()) result{};
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + ns);
    ::close(fd);
    result = fn();
  });
  t.join();
  return result;
}

struct Network {
  // Built in this order, the test thread ends up in A; each returns it to the one before.
  Netns c, b, a;
  const std::string vha = "vha" + kPid, vhb = "vhb" + kPid, vhx = "vhx" + kPid,
                    vhcx = "vhcx" + kPid, vhbc = "vhbc" + kPid, vhc = "vhc" + kPid;
  Network() {
    for (Netns* n : {&a, &b, &c}) n->Ip({"link", "set", "lo", "up"});
    a.Ip({"link", "add", vha, "type", "veth", "peer", "name", vhb, "netns", b.name()});
    a.Ip({"link", "add", vhx, "type", "veth", "peer", "name", vhcx, "netns", c.name()});
    b.Ip({"link", "add", vhbc, "type", "veth", "peer", "name", vhc, "netns", c.name()});
    Addr(a, vha, "10.201.0.1/24");
    Addr(b, vhb, "10.201.0.2/24");
    b.Ip({"addr", "add", "10.201.0.5/24", "dev", vhb});
    Addr(a, vhx, "10.202.0.1/24");
    Addr(c, vhcx, "10.202.0.2/24");
    Addr(b, vhbc, "10.203.0.2/24");
    Addr(c, vhc, "10.203.0.1/24");
  }
  static void Addr(Netns& n, const std::string& dev, const std::string& cidr) {
    n.Ip({"addr", "add", cidr, "dev", dev});
    n.Ip({"link", "set", dev, "up"});
  }
};

std::shared_ptr<Peer> MakePeer(const std::string& name, const std::string& vip) {
  PeerData d;
  d.Name = name;
  d.VirtualIP = vip;
  d.Status = std::string(tunnels::kPeerConnected);
  return std::make_shared<Peer>(std::move(d));
}

ProbeSettings Settings(const std::string& device, bool udp = false) {
  ProbeSettings s;
  s.device = device;
  s.useUdpPing = udp;
  return s;
}

TEST(IcmpProbe, OutcomesPerPeer) {
  Network net;
  Prober prober(Settings(net.vha));
  auto answering = MakePeer("answering", "10.201.0.2");
  auto blackholed = MakePeer("blackholed", "10.201.0.3");
  auto controller = MakePeer("controller", "100.127.254.1");
  auto named = MakePeer("named", "peer.example");
  auto offDevice = MakePeer("offdevice", "10.202.0.2");  // A reaches it, but not over vha
  const auto before = answering->Snapshot().LastSuccessPingTime;
  LogCapture log;
  for (const auto& p : {answering, blackholed, controller, named, offDevice}) prober.SendPing(p);
  prober.SendPing(blackholed);  // still open: skipped, not counted twice
  ASSERT_TRUE(prober.WaitSettled(5s));

  const PeerData ok = answering->Snapshot();
  EXPECT_EQ(ok.PingSuccessCount, 1);
  EXPECT_EQ(ok.PingFailedCount, 0);
  EXPECT_GT(ok.LastSuccessPingTime, before);
  EXPECT_LT(ok.RTT, 500);
  EXPECT_TRUE(log.contains("INFO: Ping Success to answering 10.201.0.2 - Tx:1 Rx:1 RTT:"))
      << log.text();

  for (const auto& p : {blackholed, offDevice}) {
    const PeerData d = p->Snapshot();
    EXPECT_EQ(d.PingSuccessCount, 0) << d.Name;
    EXPECT_EQ(d.PingFailedCount, 1) << d.Name;
    EXPECT_TRUE(log.contains("ERROR: Ping Failed to " + d.Name + " " + d.VirtualIP +
                             " - Tx:1 Rx:0 RTT:0s\n"))
        << log.text();
  }
  for (const auto& p : {controller, named}) {
    const PeerData d = p->Snapshot();
    EXPECT_EQ(d.PingSuccessCount + d.PingFailedCount, 0) << d.Name;
  }
  EXPECT_FALSE(log.contains("100.127.254.1")) << log.text();
  EXPECT_TRUE(log.contains("ERROR: Unable to start ping to peer.example: ")) << log.text();
}

// Answers echo requests in B from user space: at once for .2, after 300 ms for .5.
class SlowEchoResponder {
 public:
  explicit SlowEchoResponder(const std::string& ns) {
    fd_ = InNs(ns, [] { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowEchoResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void Run() {
    struct Reply {
      sockaddr_in to;
      in_addr from;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<std::pair<std::chrono::steady_clock::time_point, Reply>> later;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        std::uint8_t buf[2048];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        const std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
        if (n > static_cast<ssize_t>(ihl + 8) && buf[ihl] == 8) {
          std::vector<std::uint8_t> reply(buf + ihl, buf + n);
          reply[0] = 0;
          reply[2] = reply[3] = 0;
          const std::uint16_t sum = InternetChecksum(reply.data(), reply.size());
          reply[2] = static_cast<std::uint8_t>(sum >> 8);
          reply[3] = static_cast<std::uint8_t>(sum);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          std::memcpy(&to.sin_addr, buf + 12, 4);
          in_addr dst;
          std::memcpy(&dst, buf + 16, 4);
          const bool slow = std::string(inet_ntoa(dst)) == "10.201.0.5";
          later.push_back(
              {std::chrono::steady_clock::now() + (slow ? 300ms : 0ms), {to, dst, reply}});
        }
      }
      for (auto it = later.begin(); it != later.end();) {
        if (it->first > std::chrono::steady_clock::now()) {
          ++it;
          continue;
        }
        // The reply leaves from the address the request was sent to.
        Reply& r = it->second;
        iovec iov{r.bytes.data(), r.bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr m{};
        m.msg_name = &r.to;
        m.msg_namelen = sizeof r.to;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = r.from;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        ::sendmsg(fd_, &m, 0);
        it = later.erase(it);
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(IcmpProbe, RepliesToSimultaneousProbesDoNotCross) {
  Network net;
  hostnet::RunCommand(hostnet::Command{
      "ip", {"netns", "exec", net.b.name(), "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}});
  SlowEchoResponder responder(net.b.name());
  Prober prober(Settings(net.vha));
  auto fast = MakePeer("fast", "10.201.0.2");
  auto slow = MakePeer("slow", "10.201.0.5");
  for (int round = 0; round < 3; ++round) {
    prober.SendPing(slow);
    prober.SendPing(fast);
    ASSERT_TRUE(prober.WaitSettled(5s));
  }
  const PeerData f = fast->Snapshot(), s = slow->Snapshot();
  EXPECT_EQ(f.PingSuccessCount, 3);
  EXPECT_EQ(s.PingSuccessCount, 3);
  EXPECT_LT(f.MaxRTT, 250);
  EXPECT_GE(s.MinRTT, 300);
  EXPECT_LT(s.MaxRTT, 1000);
}

// A UDP socket opened in the namespace, bound to port (0: any) and optionally to a device.
int UdpSocketIn(const std::string& ns, std::uint16_t port, const std::string& device = "") {
  return InNs(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!device.empty())
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), device.size());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  });
}

// Sends bytes to addr:3001 and returns what came back within the limit (nullopt: nothing).
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> Exchange(
    int fd, const std::string& addr, const std::vector<std::uint8_t>& bytes,
    std::chrono::milliseconds limit = 400ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDefaultUdpPingPort);
  ::inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  std::vector<std::uint8_t> buf(8192);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return std::make_pair(
      std::string(inet_ntoa(from.sin_addr)) + ":" + std::to_string(ntohs(from.sin_port)), buf);
}

// Starts the responder in B's namespace and waits for its listener line.
void StartInB(Network& net, UdpPingResponder& responder, LogCapture& log) {
  InNs(net.b.name(), [&] {
    responder.Start();
    return 0;
  });
  for (int i = 0; i < 200 && !log.contains("UdpPing Listener started"); ++i)
    std::this_thread::sleep_for(10ms);
}

TEST(UdpPingResponder, EchoesOnTheDeviceOnlyAndNeverToTheProbePort) {
  Network net;
  LogCapture log;
  UdpPingResponder responder(Settings(net.vhb), "");
  StartInB(net, responder, log);
  EXPECT_TRUE(log.contains("INFO: UdpPing Listener started on :3001 (0.0.0.0:3001)\n"))
      << log.text();

  std::vector<std::uint8_t> request(64);
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
  const int fromA = UdpSocketIn(net.a.name(), 0);
  auto answer = Exchange(fromA, "10.201.0.2", request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, "10.201.0.2:3001");
  EXPECT_EQ(answer->second, request);
  // Sent to B's second address: the answer comes from that address.
  answer = Exchange(fromA, "10.201.0.5", std::vector<std::uint8_t>(64, 0));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, "10.201.0.5:3001");
  EXPECT_EQ(answer->second, std::vector<std::uint8_t>(64, 0));
  // Longer than 4096 bytes: the first 4096 come back.
  answer = Exchange(fromA, "10.201.0.2", std::vector<std::uint8_t>(5000, 1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second.size(), 4096u);
  ::close(fromA);

  // From the probe port itself: never answered (no echo loop between two responders).
  const int fromProbePort = UdpSocketIn(net.a.name(), kDefaultUdpPingPort);
  EXPECT_FALSE(Exchange(fromProbePort, "10.201.0.2", request));
  ::close(fromProbePort);
  // Arriving over another interface of B, whatever address it is sent to: not answered.
  const int fromC = UdpSocketIn(net.c.name(), 0);
  EXPECT_FALSE(Exchange(fromC, "10.203.0.2", request));
  ::close(fromC);
}

TEST(UdpProbe, AnsweredSilentAndListenFailure) {
  Network net;
  LogCapture log;
  UdpPingResponder responder(Settings(net.vhb), "");
  StartInB(net, responder, log);

  Prober prober(Settings(net.vha, true));
  auto answering = MakePeer("answering", "10.201.0.5");  // not B's primary address
  auto silent = MakePeer("silent", "10.201.0.3");
  prober.SendPing(answering);
  prober.SendPing(silent);
  ASSERT_TRUE(prober.WaitSettled(5s));
  const PeerData ok = answering->Snapshot(), lost = silent->Snapshot();
  EXPECT_EQ(ok.PingSuccessCount, 1);
  EXPECT_EQ(ok.PingFailedCount, 0);
  EXPECT_EQ(lost.PingSuccessCount, 0);
  EXPECT_EQ(lost.PingFailedCount, 1);
  EXPECT_TRUE(log.contains("ERROR: UdpPing Read Timed Out from 10.201.0.3:3001 to 10.201.0.1:"))
      << log.text();
  EXPECT_EQ(lost.Status, tunnels::kPeerConnected);  // an unanswered probe never changes the status

  // A second responder on the same port cannot listen: one error line, and the task ends.
  {
    UdpPingResponder second(Settings(net.vhb), "10.201.0.2/24");
    InNs(net.b.name(), [&] {
      second.Start();
      return 0;
    });
    for (int i = 0; i < 200 && !log.contains("UdpPing Listen failed"); ++i)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(
      log.contains("ERROR: UdpPing Listen failed 10.201.0.2:3001 bind: Address already in use\n"))
      << log.text();
}

TEST(UdpProbe, GatewayMarksPeerDisconnectedWhenItCannotSend) {
  Network net;
  ProbeSettings s = Settings(net.vha, true);
  s.gateway = true;
  Prober prober(s);
  auto bad = MakePeer("bad", "not-an-address");
  prober.SendPing(bad);
  EXPECT_EQ(bad->Status(), tunnels::kPeerDisconnected);
  EXPECT_EQ(bad->Snapshot().PingFailedCount, 0);
  s.gateway = false;
  Prober clientProber(s);
  auto bad2 = MakePeer("bad2", "not-an-address");
  clientProber.SendPing(bad2);
  EXPECT_EQ(bad2->Status(), tunnels::kPeerConnected);
}

}  // namespace
}  // namespace veltrane::health
