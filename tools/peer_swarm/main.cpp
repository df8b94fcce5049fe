// veltrane-peer-swarm: many WireGuard client identities behind one address, each on a UDP port
// of its own, that answer a gateway's handshake initiations. A soak run gives one gateway
// thousands of client peers with live sessions this way, without a device per client: the
// swarm never initiates, carries no data and keeps no transport keys.
//
//   veltrane-peer-swarm --count N --address A --first-port P --gateway-key KEY --keys-out FILE
//
// It writes the N public keys to FILE (one base64 key a line, identity i answering on port
// P + i), prints "ready", and answers from the first SIGUSR1 on (initiations that come earlier
// are dropped, as if nobody were there), until SIGTERM or SIGINT. Then it prints how many
// identities completed a handshake.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "wireguard/clock.h"
#include "wireguard/constants.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto.h"
#include "wireguard/keys.h"
#include "wireguard/noise.h"

namespace wg = veltrane::wg;

namespace {

std::atomic<bool> g_answering{false};
std::atomic<bool> g_stop{false};

struct Options {
  int count = 0;
  std::string address, keysOut;
  int firstPort = 0;
  wg::Key gatewayKey{};
};

// One client identity: its keys, its handshake state with the gateway, its socket.
struct Identity {
  explicit Identity(const wg::Clock& clock) : cookies(clock) {}
  wg::StaticIdentity id;
  wg::Handshake hs;
  wg::CookieGenerator cookies;
  int fd = -1;
  bool answered = false;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "veltrane-peer-swarm: %s\n", what.c_str());
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--count") {
      o.count = std::atoi(value.c_str());
    } else if (flag == "--address") {
      o.address = value;
    } else if (flag == "--first-port") {
      o.firstPort = std::atoi(value.c_str());
    } else if (flag == "--keys-out") {
      o.keysOut = value;
    } else if (flag == "--gateway-key") {
      auto k = wg::KeyFromBase64(value);
      if (!k) Die("--gateway-key is no WireGuard key");
      o.gatewayKey = *k;
    } else {
      Die("unknown option " + flag);
    }
  }
  if (o.count <= 0 || o.count > 16384 || o.address.empty() || o.keysOut.empty() || o.firstPort <= 0 ||
      o.firstPort + o.count > 65536 || wg::IsZero(o.gatewayKey)) {
    Die("usage: --count N --address A --first-port P --gateway-key KEY --keys-out FILE");
  }
  return o;
}

int BindUdp(const sockaddr_in& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    Die("bind port " + std::to_string(ntohs(at.sin_port)) + ": " + std::strerror(errno));
  }
  return fd;
}

// Answers one datagram when it is an initiation from the gateway to this identity.
void Answer(Identity& me, const wg::Key& gateway, const uint8_t* msg, size_t len, const sockaddr_in& from) {
  if (len != wg::kInitiationSize || msg[0] != wg::kMessageInitiation) return;
  wg::InitiationScan scan;
  if (!wg::ScanInitiation(me.id, {msg, len}, &scan)) return;
  if (!wg::ConstantTimeEqual(scan.remote_static, gateway)) return;
  if (wg::AcceptInitiation(me.hs, scan, wg::SystemClock::Instance().Now()) != wg::InitiationVerdict::kAccepted) return;
  uint8_t out[wg::kResponseSize];
  if (!wg::CreateResponse(me.hs, wg::RandomU32(), out)) return;
  me.cookies.AddMacs(out);
  me.hs.ClearSession();  // no transport keys: the swarm never reads the gateway's packets
  if (::sendto(me.fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from) ==
      static_cast<ssize_t>(sizeof out)) {
    me.answered = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  // A descriptor per identity, on top of the usual ones.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(o.count) + 64) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(o.count) + 64);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  struct sigaction sa {};
  sa.sa_handler = [](int sig) { (sig == SIGUSR1 ? g_answering : g_stop).store(true); };
  for (int sig : {SIGUSR1, SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);

  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (::inet_pton(AF_INET, o.address.c_str(), &at.sin_addr) != 1) Die("--address is no IPv4 address");
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::unique_ptr<Identity>> swarm;
  const std::string tmp = o.keysOut + ".tmp";
  {
    std::ofstream keys(tmp, std::ios::trunc);
    for (int i = 0; i < o.count; ++i) {
      auto me = std::make_unique<Identity>(wg::SystemClock::Instance());
      me->id.private_key = wg::GeneratePrivateKey();
      me->id.public_key = wg::PublicKeyOf(me->id.private_key);
      me->id.has_key = true;
      me->hs.remote_static = o.gatewayKey;
      wg::PrecomputeStaticStatic(me->hs, me->id);
      me->cookies.SetRemoteKey(o.gatewayKey);
      at.sin_port = htons(static_cast<uint16_t>(o.firstPort + i));
      me->fd = BindUdp(at);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      ::epoll_ctl(ep, EPOLL_CTL_ADD, me->fd, &ev);
      keys << wg::KeyToBase64(me->id.public_key) << '\n';
      swarm.push_back(std::move(me));
    }
    if (!keys.flush()) Die("cannot write " + tmp);
  }
  // Renamed when complete: a reader never sees half a list.
  if (::rename(tmp.c_str(), o.keysOut.c_str()) != 0) Die("cannot write " + o.keysOut);
  std::printf("ready\n");
  std::fflush(stdout);

  epoll_event events[64];
  uint8_t buf[2048];
  while (!g_stop.load()) {
    const int n = ::epoll_wait(ep, events, 64, 200);
    for (int e = 0; e < n; ++e) {
      Identity& me = *swarm[events[e].data.u32];
      for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t len = ::recvfrom(me.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (len < 0) break;
        if (g_answering.load()) Answer(me, o.gatewayKey, buf, static_cast<size_t>(len), from);
      }
    }
  }
  int answered = 0;
  for (const auto& me : swarm) {
    answered += me->answered ? 1 : 0;
    ::close(me->fd);
  }
  std::printf("answered handshakes of %d of %d identities\n", answered, o.count);
  return 0;
}
