// Probes and the probe responder through a WireGuard tunnel: our embedded device (started the
// way the daemon starts it, by device_runner) in namespace A, wireguard-go in namespace B.
//
//   ns A  vtp<pid> 10.220.0.1 (ours)  192.168.250.1 ---- 192.168.250.2  10.220.0.2 wgp<pid>
//   (wireguard-go)  ns B
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "health/prober.h"
#include "health/udp_responder.h"
#include "hostnet_netns.h"
#include "support/log_capture.h"

namespace veltrane::health {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::Netns;

// The PID keeps interface names, socket paths and key files of test processes running at the same
// time apart. Interface names hold at most 15 characters on Linux; a three-letter prefix and a
// seven-digit PID make 10.
const std::string kPid = std::to_string(::getpid());

// A device process in a namespace, ended (and its socket file removed) with the object.
class DeviceProcess {
 public:
  // Runs "ip netns exec <ns> <program...> <dev>", so the device name is the last argument of
  // either program. A leftover socket file is unlinked first, since it would end the wait below
  // before the device is up. Failure is not thrown; it shows only in ok().
  DeviceProcess(const std::string& ns, std::vector<std::string> program, std::string dev)
      : dev_(std::move(dev)) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    argv.insert(argv.end(), program.begin(), program.end());
    argv.push_back(dev_);
    // These pointers borrow the strings in argv, which must stay unchanged until the exec; execvp
    // needs the closing null.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::unlink(Socket().c_str());
    pid_ = ::fork();
    // ip netns exec replaces itself with the program, and the variable keeps wireguard-go in the
    // foreground, so pid_ is the device itself and the destructor's signals reach it. If the exec
    // fails, _exit ends the child without running the test's own exit handlers.
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    struct stat st;
    // The socket file appearing is the sign of readiness; 200 waits of 25 ms allow about 5 s.
    for (int i = 0; i < 200 && ::stat(Socket().c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(25ms);
    ok_ = ::stat(Socket().c_str(), &st) == 0;
  }
  ~DeviceProcess() {
    if (pid_ > 0) {
      // waitpid gives 0 while the child still runs, so SIGINT is repeated every 50 ms for up to
      // about 5 s. Once the child has been reaped, the next waitpid returns -1 instead of 0 and
      // SIGKILL is skipped.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        ::kill(pid_, SIGINT);
        std::this_thread::sleep_for(50ms);
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::unlink(Socket().c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string Socket() const { return "/var/run/wireguard/" + dev_ + ".sock"; }
  std::string dev_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Runs argv[0] with the remaining elements as arguments and returns its output. Input goes through
// printf with "%s", so percent signs and backslashes in it stay literal and no newline is added.
std::string Exec(const std::vector<std::string>& argv, const std::string& input = "") {
  hostnet::Command cmd{argv[0], {argv.begin() + 1, argv.end()}};
  if (!input.empty()) {
    hostnet::Command echo{"printf", {"%s", input}};
    const hostnet::RunResult r = hostnet::RunPipeline(echo, cmd);
    if (r.err) throw std::runtime_error(cmd.text() + ": " + r.err.text());
    return r.output;
  }
  return Netns::Must(cmd);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// setns moves only the calling thread, so the extra thread leaves the test thread's namespace
// alone. The join lets fn capture locals by reference.
template <class F>
void InNs(const std::string& ns, F fn) {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + ns);
    ::close(fd);
    fn();
  });
  t.join();
}

std::shared_ptr<tunnels::Peer> MakePeer(const std::string& name, const std::string& vip) {
  tunnels::PeerData d;
  d.Name = name;
  d.VirtualIP = vip;
  d.Status = std::string(tunnels::kPeerConnected);
  return std::make_shared<tunnels::Peer>(std::move(d));
}

TEST(ProbesThroughTunnel, IcmpAndUdpOverOurDevice) {
#ifndef VT_DEVICE_RUNNER
  GTEST_SKIP() << "device_runner is not built";
#else
  // A is built last and leaves the test thread inside it, so the ICMP prober and the responder
  // below need no InNs.
  Netns b, a;
  const std::string ours = "vtp" + kPid, theirs = "wgp" + kPid;
  a.Ip({"link", "set", "lo", "up"});
  b.Ip({"link", "set", "lo", "up"});
  a.Ip({"link", "add", "hta" + kPid, "type", "veth", "peer", "name", "htb" + kPid, "netns",
        b.name()});
  a.Ip({"addr", "add", "192.168.250.1/24", "dev", "hta" + kPid});
  a.Ip({"link", "set", "hta" + kPid, "up"});
  b.Ip({"addr", "add", "192.168.250.2/24", "dev", "htb" + kPid});
  b.Ip({"link", "set", "htb" + kPid, "up"});

  // Declared after the namespaces, so both processes are stopped before the namespaces go.
  DeviceProcess devA(a.name(), {VT_DEVICE_RUNNER}, ours);
  DeviceProcess devB(b.name(), {"wireguard-go", "-f"}, theirs);
  ASSERT_TRUE(devA.ok() && devB.ok());
  const std::string keyA = Trim(Exec({"wg", "genkey"})), keyB = Trim(Exec({"wg", "genkey"}));
  const std::string pubA = Trim(Exec({"wg", "pubkey"}, keyA)),
                    pubB = Trim(Exec({"wg", "pubkey"}, keyB));
  const std::string fileA = "/tmp/vt-health-a-" + kPid, fileB = "/tmp/vt-health-b-" + kPid;
  std::ofstream(fileA) << keyA << "\n";
  std::ofstream(fileB) << keyB << "\n";
  // A destructor removes the key files even when an ASSERT returns early.
  struct Remove {
    std::string a, b;
    ~Remove() {
      std::remove(a.c_str());
      std::remove(b.c_str());
    }
  } remove{fileA, fileB};
  Exec({"ip", "netns", "exec", a.name(), "wg", "set", ours, "private-key", fileA, "listen-port",
        "51931", "peer", pubB, "allowed-ips", "10.220.0.2/32", "endpoint", "192.168.250.2:51932"});
  Exec({"ip", "netns", "exec", b.name(), "wg", "set", theirs, "private-key", fileB, "listen-port",
        "51932", "peer", pubA, "allowed-ips", "10.220.0.1/32", "endpoint", "192.168.250.1:51931"});
  a.Ip({"addr", "add", "10.220.0.1/24", "dev", ours});
  a.Ip({"link", "set", ours, "up"});
  b.Ip({"addr", "add", "10.220.0.2/24", "dev", theirs});
  b.Ip({"link", "set", theirs, "up"});

  LogCapture log;
  // ICMP from A: the peer behind the tunnel answers; an address the tunnel does not carry and
  // the controller's address do not.
  {
    Prober prober(ProbeSettings{ours});
    auto peer = MakePeer("theirs", "10.220.0.2");
    auto outside = MakePeer("outside", "10.220.0.3");
    auto controller = MakePeer("controller", "100.127.254.1");
    // Stops at the first success, so the outside peer may collect one to five failures, hence the
    // GE check. Settling each round matters because a probe that is still open makes the next
    // SendPing to that peer a no-op.
    for (int i = 0; i < 5 && peer->Snapshot().PingSuccessCount == 0;
         ++i) {  // the first one may meet the handshake
      for (const auto& p : {peer, outside, controller}) prober.SendPing(p);
      ASSERT_TRUE(prober.WaitSettled(5s));
    }
    EXPECT_GE(peer->Snapshot().PingSuccessCount, 1);
    EXPECT_EQ(outside->Snapshot().PingSuccessCount, 0);
    EXPECT_GE(outside->Snapshot().PingFailedCount, 1);
    // A zero sum means the controller was skipped, not probed and failed.
    EXPECT_EQ(controller->Snapshot().PingFailedCount + controller->Snapshot().PingSuccessCount, 0);
    EXPECT_TRUE(log.contains("INFO: Ping Success to theirs 10.220.0.2 - Tx:1 Rx:1 RTT:"))
        << log.text();
  }
  // UDP from B's prober (bound to wireguard-go's device) to our responder on our device.
  UdpPingResponder responder(ProbeSettings{ours}, "10.220.0.1/24");
  responder.Start();
  for (int i = 0; i < 200 && !log.contains("UdpPing Listener started"); ++i)
    std::this_thread::sleep_for(10ms);
  ProbeSettings udp{theirs};
  udp.useUdpPing = true;
  auto ourPeer = MakePeer("ours", "10.220.0.1");
  // The prober is created, used and destroyed inside B, where the device it binds to exists.
  InNs(b.name(), [&] {
    Prober prober(udp);
    prober.SendPing(ourPeer);
    prober.WaitSettled(5s);
  });
  // One probe without retries is enough, because the ICMP part has already brought the tunnel up.
  EXPECT_EQ(ourPeer->Snapshot().PingSuccessCount, 1) << log.text();
  EXPECT_TRUE(log.contains("INFO: UdpPing Listener started on 10.220.0.1:3001 (10.220.0.1:3001)\n"))
      << log.text();
#endif
}

}  // namespace
}  // namespace veltrane::health
