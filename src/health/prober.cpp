/*
 * Probes are sent on the caller's thread and settled on one epoll thread. A send claims the peer
 * in busy_, which allows one open probe per peer, and files a Probe with its deadline in icmp_ by
 * sequence number or in udp_ by socket. The loop in Run takes the entry out when an answer, a read
 * error or the deadline comes, then updates the peer's figures and releases the claim. mu_ guards
 * the maps, busy_ and stop_, and is not held while a peer is updated.
 */
#include "health/prober.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/tunables.h"
#include "health/icmp_echo.h"
#include "health/ping_stats.h"
#include "logging/logger.h"
#include "tunnels/controller_peer.h"
#include "util/format.h"

namespace veltrane::health {

namespace {

// Reads errno, so it must be called right after the failed call, before a lock or a close can
// change it.
Error SysError(std::string_view op) { return MakeError("%s: %s", op, std::strerror(errno)); }

std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return Format("%s:%d", buf, ntohs(a.sin_port));
}

// The peer's virtual IP as an IPv4 literal; names are refused, never looked up.
Error ParseTarget(const std::string& text, in_addr& out) {
  // An empty virtual IP is refused here as well.
  if (::inet_pton(AF_INET, text.c_str(), &out) != 1)
    return MakeError("%q is not an IPv4 address", text);
  return {};
}

Error BindToDevice(int fd, const std::string& device) {
  if (device.empty()) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                   static_cast<socklen_t>(device.size())) != 0) {
    return SysError("bind to device " + device);
  }
  return {};
}

// A burst of one request per peer must not overflow the socket's buffers.
void GrowBuffers(int fd) {
  const int bytes = 4 << 20;
  // The FORCE options go past the system's buffer limit but need network admin rights. Without
  // them the plain option asks for the same 4 MiB and the kernel caps it.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

// Sends on a non-blocking socket, waiting briefly for room when its buffer is full.
ssize_t SendWithRoom(int fd, const void* data, std::size_t len, const sockaddr* to,
                     socklen_t tolen) {
  for (int attempt = 0;; ++attempt) {
    ssize_t n = ::sendto(fd, data, len, MSG_NOSIGNAL, to, tolen);
    // At most four sends with three waits of up to 20 ms between them, so a full buffer holds the
    // caller for about 60 ms. Other errors return at once, and errno is still that of sendto for
    // the caller to report.
    if (n >= 0 || (errno != EAGAIN && errno != ENOBUFS) || attempt == 3) return n;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
}

}  // namespace

Prober::Prober(ProbeSettings settings)
    : settings_(std::move(settings)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      rng_(std::random_device{}()) {
  // Random starting values make it unlikely that a reply to some other program's echo request
  // matches one of ours.
  icmp_id_ = static_cast<std::uint16_t>(rng_());
  next_seq_ = static_cast<std::uint16_t>(rng_());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  // Started last, because Run uses the epoll and wake descriptors right away.
  thread_ = std::thread([this] { Run(); });
}

Prober::~Prober() {
  {
    // The order matters: stop_ is set first, Wake ends a wait that may have no time limit, and the
    // descriptors are closed only after the join because the loop uses them. Probes still open are
    // dropped without being counted. No other thread may still be sending probes at this point.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  for (auto& [fd, p] : udp_) ::close(fd);
  if (icmp_fd_.load() >= 0) ::close(icmp_fd_.load());
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void Prober::SendPing(const std::shared_ptr<tunnels::Peer>& peer) {
  if (settings_.useUdpPing) {
    SendUdpPing(peer);
  } else {
    SendICMPPing(peer);
  }
}

bool Prober::Claim(const tunnels::Peer* peer) {
  std::lock_guard lk(mu_);
  // False means the peer already has an open probe. A successful claim must be matched by one
  // release on whichever path ends the probe, or the peer is never probed again.
  return busy_.insert(peer).second;
}

void Prober::Release(const tunnels::Peer* peer) {
  std::lock_guard lk(mu_);
  busy_.erase(peer);
  if (busy_.empty()) settled_cv_.notify_all();
}

// The caller holds mu_. One raw socket serves all peers and is opened by the first ICMP probe.
// icmp_fd_ is set only after every step has worked, so after a failure the next probe tries again.
Error Prober::OpenIcmpSocketLocked() {
  if (icmp_fd_.load() >= 0) return {};
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return SysError("socket");
  Error err = BindToDevice(fd, settings_.device);
  // Only echo replies reach the socket; every other ICMP type is filtered by the kernel.
  icmp_filter filter{~(1U << ICMP_ECHOREPLY)};
  if (!err && ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0)
    err = SysError("icmp filter");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (!err && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) err = SysError("epoll");
  if (err) {
    ::close(fd);
    return err;
  }
  GrowBuffers(fd);
  icmp_fd_ = fd;
  return {};
}

void Prober::SendICMPPing(const std::shared_ptr<tunnels::Peer>& peer) {
  if (!peer) return;
  const std::string target = peer->Read([](const tunnels::PeerData& d) { return d.VirtualIP; });
  Probe p;
  p.peer = peer;
  p.target = target;
  if (Error err = ParseTarget(target, p.addr)) {
    logging::Errorf("Unable to start ping to %s: %v\n", target, err);
    return;
  }
  // Claimed only after the address has parsed, so the early return above has nothing to release.
  if (!Claim(peer.get())) {
    logging::Debugf("ping to %s skipped: the previous probe of %s is still open\n", target,
                    peer->Name());
    return;
  }
  std::vector<std::uint8_t> request;
  int fd = -1;
  {
    std::lock_guard lk(mu_);
    Error err = OpenIcmpSocketLocked();
    // An echo header has room for 65536 sequence numbers. Refusing at 65535 open probes leaves a
    // free one, so the search below ends.
    if (!err && icmp_.size() >= 0xffff) err = Error("too many probes open");
    if (err) {
      // These are the steps of Release, done in place because mu_ is already held and Release
      // would lock it again.
      busy_.erase(peer.get());
      if (busy_.empty()) settled_cv_.notify_all();
      logging::Errorf("ping to %s failed: %v\n", target, err);
      return;
    }
    while (icmp_.count(next_seq_)) ++next_seq_;
    p.seq = next_seq_++;
    p.token = rng_();
    request = BuildEchoRequest(icmp_id_, p.seq, p.token);
    fd = icmp_fd_.load();
    p.start = SteadyClock::now();
    p.deadline = p.start + settings_.icmpLimit;
    // Filed before the request is sent, since the reply may reach the loop before sendto returns.
    // A copy is stored, so p stays usable below.
    icmp_.emplace(p.seq, p);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = p.addr;
  if (SendWithRoom(fd, request.data(), request.size(), reinterpret_cast<sockaddr*>(&to),
                   sizeof to) < 0) {
    // The error text is built before the lock is taken, while errno still belongs to the send.
    Error err = SysError("sendto");
    {
      std::lock_guard lk(mu_);
      // A request that never left is withdrawn, so that it does not later expire and count as a
      // failed ping.
      icmp_.erase(p.seq);
    }
    Release(peer.get());
    logging::Errorf("ping to %s failed: %v\n", target, err);
    return;
  }
  Wake();  // the loop's next deadline may be this one
}

// Each UDP probe has its own connected socket. The kernel then delivers only datagrams from the
// target, and a refusal such as "port unreachable" shows up as a read error instead of a silent
// wait.
void Prober::SendUdpPing(const std::shared_ptr<tunnels::Peer>& peer) {
  if (!peer) return;
  const std::string vip = peer->Read([](const tunnels::PeerData& d) { return d.VirtualIP; });
  Probe p;
  p.peer = peer;
  p.udp = true;
  p.target = Format("%s:%d", vip, settings_.udpPort);
  // Here the claim comes before the address is parsed, so the error paths below have to release
  // it.
  if (!Claim(peer.get())) {
    logging::Debugf("UdpPing to %s skipped: the previous probe of %s is still open\n", p.target,
                    peer->Name());
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(settings_.udpPort);
  Error err = ParseTarget(vip, to.sin_addr);
  int fd = -1;
  if (!err) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) err = SysError("socket");
  }
  if (!err) err = BindToDevice(fd, settings_.device);
  if (!err && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    err = SysError("connect");
  // One exit for a bad address, socket, bind or connect. In the first two cases fd is still -1 and
  // there is nothing to close.
  if (err) {
    if (fd >= 0) ::close(fd);
    Release(peer.get());
    logging::Errorf("Unable to Dial UdpPing to %s: %v\n", p.target, err);
    MarkDisconnectedOnGateway(*peer);
    return;
  }
  p.fd = fd;
  p.addr = to.sin_addr;
  const std::vector<std::uint8_t> request(static_cast<std::size_t>(core::UdpPingSize()), 0);
  {
    std::lock_guard lk(mu_);
    p.start = SteadyClock::now();
    p.deadline = p.start + settings_.udpLimit;
    // Filed before epoll knows the socket, so that ReadUdp finds the entry on the first event.
    udp_.emplace(fd, p);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  // Sending before the socket joins epoll loses no answer: the registration is level-triggered and
  // reports data that is already waiting.
  const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0;
  if (sent)
    err = {};
  else
    err = SysError("write");
  if (sent && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
    Wake();
    return;
  }
  // Reached when either the send or the epoll registration failed; err already holds the text for
  // a failed send.
  if (sent) err = SysError("epoll");
  {
    std::lock_guard lk(mu_);
    udp_.erase(fd);
  }
  ::close(fd);
  Release(peer.get());
  logging::Errorf("UdpPing Unable to Write %d bytes to %s: %v\n", request.size(), p.target, err);
  MarkDisconnectedOnGateway(*peer);
}

void Prober::MarkDisconnectedOnGateway(tunnels::Peer& peer) {
  // A peer that is being ended keeps its status.
  if (!settings_.gateway || peer.TerminationBegun()) return;
  peer.ChangeStatus(tunnels::kPeerDisconnected);
}

std::size_t Prober::OpenProbes() const {
  std::lock_guard lk(mu_);
  // Counts claims rather than map entries, so a probe being settled at this moment is still
  // included.
  return busy_.size();
}

bool Prober::WaitSettled(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // True once no peer is claimed, at once if none is; false if the limit passes first.
  return settled_cv_.wait_for(lk, limit, [&] { return busy_.empty(); });
}

void Prober::Wake() {
  const std::uint64_t one = 1;
  // Several wakes before the loop reads add up in the eventfd's counter and are taken by one read.
  // The write can fail for a full counter only when a wake is already pending, so its result is
  // ignored.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

int Prober::WaitMillisLocked(SteadyClock::time_point now) const {
  auto next = SteadyClock::time_point::max();
  for (const auto& [seq, p] : icmp_) next = std::min(next, p.deadline);
  for (const auto& [fd, p] : udp_) next = std::min(next, p.deadline);
  // -1 makes epoll_wait sleep until an event, as no probe is open.
  if (next == SteadyClock::time_point::max()) return -1;
  // A passed deadline must give 0, since a negative wait would mean no limit. With 12.3 ms left,
  // the line below gives 13.
  if (next <= now) return 0;
  // Round up, so that a wake-up never comes just before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void Prober::Run() {
  epoll_event events[64];
  for (;;) {
    int wait_ms;
    {
      std::lock_guard lk(mu_);
      // If stop_ is set just after this test, the wake still ends the coming wait, because the
      // eventfd stays readable until it is read.
      if (stop_) return;
      wait_ms = WaitMillisLocked(SteadyClock::now());
    }
    const int n = ::epoll_wait(epoll_fd_, events, 64, wait_ms);
    // A failed wait returns -1, which skips this loop and goes on to the deadlines.
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        std::uint64_t v;
        // The read resets the counter; without it epoll would report the eventfd again on every
        // round.
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
      } else if (fd == icmp_fd_.load()) {
        ReadIcmp();
      } else {
        ReadUdp(fd);
      }
    }
    // Runs after the reads, so an answer reported by this wait wins over a deadline that passed in
    // the meantime.
    ExpireDue(SteadyClock::now());
  }
}

void Prober::ReadIcmp() {
  std::uint8_t buf[2048];
  for (;;) {
    const ssize_t n = ::recv(icmp_fd_.load(), buf, sizeof buf, 0);
    // Taken straight after the read, so that waiting for a lock does not add to the response time.
    const auto at = SteadyClock::now();
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // drained (EAGAIN) or a transient error; waiting probes time out on their own
    }
    auto reply = ParseEchoReply(buf, static_cast<std::size_t>(n));
    // A raw socket also receives echo replies meant for other programs on the host; the identifier
    // sorts those out.
    if (!reply || reply->id != icmp_id_) continue;
    Probe p;
    {
      std::lock_guard lk(mu_);
      auto it = icmp_.find(reply->seq);
      // Sequence number, token and source must all match. A late reply to an expired probe finds
      // no entry, or finds a newer probe with the same number but another token.
      if (it == icmp_.end() || it->second.token != reply->token ||
          it->second.addr.s_addr != reply->source.s_addr) {
        continue;
      }
      p = std::move(it->second);
      icmp_.erase(it);
    }
    Settle(std::move(p), Outcome::kAnswered, at);
  }
}

void Prober::ReadUdp(int fd) {
  std::uint8_t buf[kMaxUdpPingBytes];
  // MSG_TRUNC makes recv return the datagram's full length even when it exceeds the buffer, so a
  // 5000-byte answer is cut to 4096 in the count below.
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_TRUNC);
  const auto at = SteadyClock::now();
  // Nothing to read after all: the probe stays filed and waits for its answer or its deadline.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  Error err = n < 0 ? SysError("read") : Error();
  Probe p;
  {
    std::lock_guard lk(mu_);
    auto it = udp_.find(fd);
    if (it == udp_.end()) return;
    p = std::move(it->second);
    udp_.erase(it);
  }
  const std::size_t bytes =
      n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf) : 0;
  // An empty datagram counts as an answer of 0 bytes; only a read error makes the probe fail.
  Settle(std::move(p), err ? Outcome::kFailed : Outcome::kAnswered, at, bytes, err);
}

void Prober::ExpireDue(SteadyClock::time_point now) {
  // Due probes are moved out under the lock and settled after it, because Settle ends in Release,
  // which takes mu_ again.
  std::vector<Probe> due;
  {
    std::lock_guard lk(mu_);
    for (auto it = icmp_.begin(); it != icmp_.end();) {
      // A deadline equal to now is due, in step with WaitMillisLocked, which returns 0 for it.
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second));
      it = icmp_.erase(it);
    }
    for (auto it = udp_.begin(); it != udp_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second));
      it = udp_.erase(it);
    }
  }
  for (auto& p : due) Settle(std::move(p), Outcome::kTimedOut, now, 0, Error("i/o timeout"));
}

void Prober::Settle(Probe p, Outcome outcome, SteadyClock::time_point at, std::size_t bytes,
                    Error err) {
  // The probe has already left its map, so nothing else can settle it. SettleUdp runs before the
  // close because it asks the open socket for its local address.
  if (p.udp) {
    SettleUdp(p, outcome, at, bytes, err);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p.fd, nullptr);
    ::close(p.fd);
  } else {
    SettleIcmp(p, outcome == Outcome::kAnswered, at);
  }
  // Released last, so the figures are in place before WaitSettled returns or the peer can be
  // probed again. Until then p holds the peer alive, and the address kept in busy_ cannot be
  // reused by another peer.
  Release(p.peer.get());
}

void Prober::SettleIcmp(const Probe& p, bool answered, SteadyClock::time_point at) {
  if (answered) {
    const auto rtt = at - p.start;
    // Update returns a copy taken under the peer's lock, so the logging below runs without it. The
    // response time comes from the steady clock, which changes to the system time do not affect.
    tunnels::PeerData d = p.peer->Update([&](tunnels::PeerData& d) {
      d.LastSuccessPingTime = tunnels::PeerData::Clock::now();
      UpdateRTT(d, rtt);
      return d;
    });
    logging::Infof("Ping Success to %s %s - Tx:%d Rx:%d RTT:%v\n", d.Name, p.target, 1, 1,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(rtt));
    PingLog(d, false);
    return;
  }
  // The controller's virtual IP need not answer echo requests: its silence is not a failure.
  if (p.target == tunnels::kControllerVirtualIP) return;
  tunnels::PeerData d = p.peer->Update([](tunnels::PeerData& d) {
    PingFailed(d);
    return d;
  });
  logging::Errorf("Ping Failed to %s %s - Tx:%d Rx:%d RTT:%v\n", d.Name, p.target, 1, 0,
                  std::chrono::nanoseconds(0));
  PingLog(d, false);
}

void Prober::SettleUdp(const Probe& p, Outcome outcome, SteadyClock::time_point at,
                       std::size_t bytes, const Error& err) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr = p.addr;
  remote.sin_port = htons(settings_.udpPort);
  if (outcome == Outcome::kAnswered) {
    const auto rtt = at - p.start;
    tunnels::PeerData d = p.peer->Update([&](tunnels::PeerData& d) {
      UpdateRTT(d, rtt);
      d.LastSuccessPingTime = tunnels::PeerData::Clock::now();
      return d;
    });
    PingLog(d, true);
    logging::Verbosef("UdpPing Rcvd Resp %d bytes from %v to %v in %v\n", bytes, AddrText(remote),
                      AddrText(local), std::chrono::duration_cast<std::chrono::nanoseconds>(rtt));
    return;
  }
  // A timeout and a read error both count as one unanswered probe. The peer's status is left alone
  // here, unlike after a probe that could not be sent.
  p.peer->Update([](tunnels::PeerData& d) { PingFailed(d); });
  logging::Errorf("UdpPing Read %s from %v to %v, %v\n",
                  outcome == Outcome::kTimedOut ? "Timed Out" : "Failed", AddrText(remote),
                  AddrText(local), err);
}

}  // namespace veltrane::health
