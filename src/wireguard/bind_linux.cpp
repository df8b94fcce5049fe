#include "wireguard/bind_linux.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "wireguard/udp_gso.h"

namespace veltrane::wg {

struct LinuxBind::Sockets {
  struct Socket {
    int fd = -1;  // -1 when the family is missing (a host without IPv6)
    bool gro = false;
    std::atomic<bool> gso{false};  // switched off for good after an EIO
  };
  Socket v4, v6;
  std::atomic<bool> closed{false};

  ~Sockets() {
    for (Socket* s : {&v4, &v6})
      if (s->fd >= 0) ::close(s->fd);
  }
  Socket* For(int family) { return family == 4 ? &v4 : family == 6 ? &v6 : nullptr; }
  // Wakes every thread blocked on the sockets; they see `closed` and give up.
  void Shut() {
    if (closed.exchange(true)) return;
    for (Socket* s : {&v4, &v6})
      if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
  }
};

namespace {

constexpr size_t kPktInfoSpace = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                     ? CMSG_SPACE(sizeof(in6_pktinfo))
                                     : CMSG_SPACE(sizeof(in_pktinfo));
constexpr size_t kRecvControlSize = kPktInfoSpace + CMSG_SPACE(sizeof(int));
constexpr size_t kSendControlSize = kPktInfoSpace + CMSG_SPACE(sizeof(uint16_t));

Status Errno(const std::string& what) {
  int e = errno;
  return Status::Fail(e, what + ": " + std::strerror(e));
}

// Large buffers absorb bursts of a batch; as root the FORCE variants go past rmem_max/wmem_max.
void SetBuffers(int fd) {
  const int size = LinuxBind::kSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

Status OpenSocket(int family, uint16_t port, uint32_t mark, LinuxBind::Options offload,
                  LinuxBind::Sockets::Socket* out) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("udp socket");
  int one = 1;
  bool ok = true;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    // Outer IPv4 datagrams leave without DF: a hop with a smaller MTU fragments them instead of
    // dropping them, which matters most where that hop sends no ICMP. The kernel still cuts at
    // a path MTU it has learnt, so no hop has to.
    const int pmtu = IP_PMTUDISC_DONT;
    ok = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) == 0;
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    len = sizeof *sa;
  } else {
    // IPv6 routers never fragment: the kernel fragments at the source, to the path MTU it
    // learns from Packet Too Big messages (IPV6_PMTUDISC_WANT, set here whatever the default).
    const int pmtu = IPV6_PMTUDISC_WANT;
    ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu) == 0;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    len = sizeof *sa;
  }
  if (ok && mark) ok = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  if (!ok || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    Status st = Errno(ok ? "udp bind" : "udp socket option");
    ::close(fd);
    return st;
  }
  SetBuffers(fd);
  // Probes: a kernel without them answers ENOPROTOOPT, and we do without.
  int segment = 0;
  socklen_t seglen = sizeof segment;
  out->gso.store(offload.gso && ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &seglen) == 0);
  out->gro = offload.gro && ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  out->fd = fd;
  return Status::Ok();
}

void CloseSocket(LinuxBind::Sockets::Socket* s) {
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Endpoint FromSockaddr(const sockaddr_storage& ss) {
  Endpoint ep;
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ep.addr.family = 4;
    std::memcpy(ep.addr.bytes.data(), &sa->sin_addr, 4);
    ep.port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    ep.addr.family = 6;
    std::memcpy(ep.addr.bytes.data(), &sa->sin6_addr, 16);
    ep.port = ntohs(sa->sin6_port);
  }
  return ep;
}

socklen_t ToSockaddr(const Endpoint& ep, sockaddr_storage* ss) {
  *ss = {};
  if (ep.addr.family == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ep.port);
    std::memcpy(&sa->sin_addr, ep.addr.bytes.data(), 4);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(ep.port);
  std::memcpy(&sa->sin6_addr, ep.addr.bytes.data(), 16);
  return sizeof *sa;
}

// Reads the packet-info (local address) and UDP_GRO (segment size, 0 when absent) control
// messages of a received message.
void ReadControl(msghdr& mh, Endpoint* ep, size_t* segment) {
  *segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      ep->src.family = 4;
      std::memcpy(ep->src.bytes.data(), &pi.ipi_addr, 4);
      ep->src_ifindex = pi.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      ep->src.family = 6;
      std::memcpy(ep->src.bytes.data(), &pi.ipi6_addr, 16);
      ep->src_ifindex = static_cast<int>(pi.ipi6_ifindex);
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int gso = 0;
      std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
      *segment = gso > 0 ? static_cast<size_t>(gso) : 0;
    }
  }
}

// Writes the control messages of one outgoing message into control (kSendControlSize bytes):
// the sticky source when ep has one and sticky is on, the segment size when segment is not 0.
// Returns their length (0: none).
size_t WriteControl(const Endpoint& ep, bool sticky, size_t segment, char* control) {
  msghdr mh{};
  mh.msg_control = control;
  mh.msg_controllen = kSendControlSize;
  std::memset(control, 0, kSendControlSize);
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  size_t len = 0;
  if (sticky && ep.src.valid() && ep.src.family == ep.addr.family) {
    if (ep.src.family == 4) {
      in_pktinfo pi{};
      std::memcpy(&pi.ipi_spec_dst, ep.src.bytes.data(), 4);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      len += CMSG_SPACE(sizeof pi);
    } else {
      in6_pktinfo pi{};
      std::memcpy(&pi.ipi6_addr, ep.src.bytes.data(), 16);
      pi.ipi6_ifindex = static_cast<unsigned>(ep.src_ifindex);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      len += CMSG_SPACE(sizeof pi);
    }
    mh.msg_controllen = len;  // CMSG_NXTHDR looks at the length so far
    c = reinterpret_cast<cmsghdr*>(control + len);
  }
  if (segment) {
    uint16_t seg = static_cast<uint16_t>(segment);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof seg);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    len += CMSG_SPACE(sizeof seg);
  }
  return len;
}

// One socket's receive function. Everything is sized once; nothing is allocated per call.
class Receiver {
 public:
  Receiver(std::shared_ptr<LinuxBind::Sockets> socks, LinuxBind::Sockets::Socket& sock)
      : socks_(std::move(socks)),
        fd_(sock.fd),
        gro_(sock.gro),
        slots_(gro_ ? LinuxBind::kGroMessages : LinuxBind::kBatch),
        hdrs_(slots_),
        iovs_(slots_),
        names_(slots_),
        control_(slots_ * kRecvControlSize),
        cuts_(gro_ ? slots_ : 0),
        sources_(gro_ ? slots_ : 0) {
    // Not zero-filled: pages count towards the resident size only once the kernel writes them.
    if (gro_) arena_.reset(new uint8_t[slots_ * kGroBufferSize]);
  }

  int operator()(std::span<Datagram> msgs) {
    if (msgs.empty()) return 0;
    return gro_ ? ReceiveCoalesced(msgs) : ReceiveDirect(msgs);
  }

 private:
  // Blocks in recvmmsg for up to n messages into iovs_; returns their count, or -1 once closed.
  int Read(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      msghdr& mh = hdrs_[i].msg_hdr;
      mh = {};
      mh.msg_name = &names_[i];
      mh.msg_namelen = sizeof names_[i];
      mh.msg_iov = &iovs_[i];
      mh.msg_iovlen = 1;
      mh.msg_control = &control_[i * kRecvControlSize];
      mh.msg_controllen = kRecvControlSize;
    }
    for (;;) {
      if (socks_->closed.load(std::memory_order_relaxed)) return -1;
      int r = ::recvmmsg(fd_, hdrs_.data(), static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
      // After shutdown recvmmsg returns at once (empty "datagrams"): the flag tells them apart.
      if (socks_->closed.load(std::memory_order_acquire)) return -1;
      if (r > 0) return r;
      if (r < 0 && (errno == EBADF || errno == ENOTSOCK)) return -1;
      // EINTR, or an error queued by ICMP and the like: the socket still works.
    }
  }

  int ReceiveDirect(std::span<Datagram> msgs) {
    const size_t n = std::min(msgs.size(), slots_);
    for (size_t i = 0; i < n; ++i) iovs_[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
    int r = Read(n);
    for (int i = 0; i < r; ++i) {
      size_t ignored;
      // A datagram cut to the buffer reports a length past it, so the device counts it.
      const bool cut = (hdrs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      msgs[i].size = cut ? msgs[i].buf.size() + 1 : hdrs_[i].msg_len;
      msgs[i].source = FromSockaddr(names_[i]);
      ReadControl(hdrs_[i].msg_hdr, &msgs[i].source, &ignored);
    }
    return r;
  }

  // Hands out the datagrams of the messages read last, reading more only when none are left.
  // A call may stop in the middle of a message; the next one goes on from there.
  int ReceiveCoalesced(std::span<Datagram> msgs) {
    if (next_msg_ == got_) {
      for (size_t i = 0; i < slots_; ++i) iovs_[i] = {&arena_[i * kGroBufferSize], kGroBufferSize};
      int r = Read(slots_);
      if (r < 0) return -1;
      for (int i = 0; i < r; ++i) {
        sources_[i] = FromSockaddr(names_[i]);
        size_t segment;
        ReadControl(hdrs_[i].msg_hdr, &sources_[i], &segment);
        cuts_[i] = GroCut{std::min<size_t>(hdrs_[i].msg_len, kGroBufferSize), segment};
      }
      got_ = static_cast<size_t>(r);
      next_msg_ = next_seg_ = 0;
    }
    size_t out = 0;
    while (out < msgs.size() && next_msg_ < got_) {
      const GroCut& cut = cuts_[next_msg_];
      const uint8_t* from = &arena_[next_msg_ * kGroBufferSize] + cut.offset(next_seg_);
      const size_t len = cut.length(next_seg_);
      if (len > msgs[out].buf.size()) {  // too long for its buffer: kept back once (bind.h)
        if (out > 0) break;
        if (!kept_back_) {
          kept_back_ = true;
          msgs[0].size = len;
          return 0;
        }
      }
      kept_back_ = false;
      Datagram& d = msgs[out++];
      d.size = len;  // past d.buf: too long for it, left for the caller to count
      std::memcpy(d.buf.data(), from, std::min(d.size, d.buf.size()));
      d.source = sources_[next_msg_];
      if (++next_seg_ == cut.count()) {
        ++next_msg_;
        next_seg_ = 0;
      }
    }
    return static_cast<int>(out);
  }

  std::shared_ptr<LinuxBind::Sockets> socks_;
  int fd_;
  bool gro_;
  size_t slots_;  // messages per recvmmsg
  std::vector<mmsghdr> hdrs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<char> control_;
  // With UDP_GRO: the messages read last and how far they have been handed out.
  std::unique_ptr<uint8_t[]> arena_;
  std::vector<GroCut> cuts_;
  std::vector<Endpoint> sources_;
  size_t got_ = 0, next_msg_ = 0, next_seg_ = 0;
  bool kept_back_ = false;  // the next datagram was too long for the last call's buffer
};

}  // namespace

Status LinuxBind::Open(uint16_t port, uint16_t* bound_port, std::vector<ReceiveFn>* receivers) {
  std::lock_guard lock(mu_);
  if (socks_) return Status::Fail(EBUSY, "bind already open");
  auto s = std::make_shared<Sockets>();
  // With port 0 the kernel picks the IPv4 port; IPv6 must then get the same one, which may be
  // taken, so try a few times.
  for (int attempt = 0;; ++attempt) {
    if (Status st = OpenSocket(AF_INET, port, mark_, options_, &s->v4)) return st;
    uint16_t actual = LocalPort(s->v4.fd);
    Status st6 = OpenSocket(AF_INET6, actual, mark_, options_, &s->v6);
    if (!st6) {
      *bound_port = actual;
      break;
    }
    if (st6.code == EAFNOSUPPORT) {  // no IPv6 on this host
      *bound_port = actual;
      break;
    }
    CloseSocket(&s->v4);
    if (port != 0 || st6.code != EADDRINUSE || attempt >= 100) return st6;
  }
  receivers->clear();
  for (Sockets::Socket* sock : {&s->v4, &s->v6}) {
    if (sock->fd < 0) continue;
    auto r = std::make_shared<Receiver>(s, *sock);
    receivers->emplace_back([r](std::span<Datagram> msgs) { return (*r)(msgs); });
  }
  socks_ = std::move(s);
  return Status::Ok();
}

LinuxBind::~LinuxBind() {
  Close();
  for (int fd : probe_fd_)
    if (fd >= 0) ::close(fd);
}

void LinuxBind::Close() {
  std::lock_guard lock(mu_);
  if (!socks_) return;
  socks_->Shut();
  socks_.reset();
}

std::shared_ptr<LinuxBind::Sockets> LinuxBind::Current() const {
  std::lock_guard lock(mu_);
  return socks_;
}

bool LinuxBind::SendOffload(int family) const {
  auto s = Current();
  auto* sock = s ? s->For(family) : nullptr;
  return sock && sock->fd >= 0 && sock->gso.load();
}

bool LinuxBind::ReceiveOffload(int family) const {
  auto s = Current();
  auto* sock = s ? s->For(family) : nullptr;
  return sock && sock->fd >= 0 && sock->gro;
}

Status LinuxBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  for (int fd : probe_fd_)
    if (fd >= 0) (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (!socks_) return Status::Ok();
  for (int fd : {socks_->v4.fd, socks_->v6.fd})
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
      return Errno("set fwmark");
  return Status::Ok();
}

Status LinuxBind::Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) {
  auto s = Current();
  if (!s || s->closed) return Status::Fail(ENOTCONN, "bind closed");
  Sockets::Socket* sock = s->For(to.addr.family);
  if (!sock || sock->fd < 0) return Status::Fail(EAFNOSUPPORT, "no socket for " + to.ToString());

  // Per sending thread, sized by the largest batch seen: no allocation per call once warm.
  thread_local std::vector<GsoRun> runs;
  thread_local std::vector<mmsghdr> hdrs;
  thread_local std::vector<iovec> iovs;
  thread_local std::vector<char> controls;
  sockaddr_storage dst;
  const socklen_t dst_len = ToSockaddr(to, &dst);
  bool sticky = true;
  bool gso = sock->gso.load(std::memory_order_relaxed);

  iovs.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i)
    iovs[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
  PlanGsoRuns(datagrams, &runs, gso ? kMaxGsoSegments : 1);
  size_t next = 0;  // first run not yet sent
  size_t refused = 0;  // datagrams the kernel refused as too big
  while (next < runs.size()) {
    const size_t n = std::min(runs.size() - next, kBatch);
    hdrs.resize(n);
    controls.resize(n * kSendControlSize);
    for (size_t i = 0; i < n; ++i) {
      const GsoRun& run = runs[next + i];
      char* control = &controls[i * kSendControlSize];
      size_t control_len = WriteControl(to, sticky, run.count > 1 ? run.segment : 0, control);
      msghdr& mh = hdrs[i].msg_hdr;
      mh = {};
      mh.msg_name = &dst;
      mh.msg_namelen = dst_len;
      mh.msg_iov = &iovs[run.first];
      mh.msg_iovlen = run.count;
      mh.msg_control = control_len ? control : nullptr;
      mh.msg_controllen = control_len;
    }
    int r = options_.sendmmsg(sock->fd, hdrs.data(), static_cast<unsigned>(n), 0);
    if (r > 0) {
      next += static_cast<size_t>(r);
      continue;
    }
    if (s->closed) return Status::Fail(ENOTCONN, "bind closed");
    const int err = errno;
    const bool segmented = runs[next].count > 1;
    if (err == EINTR) continue;
    if (sticky && to.src.valid() && (err == EINVAL || err == EADDRNOTAVAIL || err == ENETUNREACH)) {
      sticky = false;  // the sticky source left this host: let routing choose
      continue;
    }
    if (segmented && (err == EIO || err == EINVAL || err == EMSGSIZE)) {
      // EIO: the route's device cannot checksum segments, so segmentation is off for good.
      // EINVAL/EMSGSIZE: these segments do not fit the path; send them one by one this time.
      if (err == EIO) sock->gso.store(false, std::memory_order_relaxed);
      const size_t first = runs[next].first;
      PlanGsoRuns(datagrams.subspan(first), &runs, 1);
      for (GsoRun& run : runs) run.first += first;
      next = 0;
      continue;
    }
    if (err == EMSGSIZE) {
      // A lone datagram larger than any the socket may send (near 64 KiB): it cannot leave in
      // any form. Skip it, send the rest, and say so.
      ++refused;
      ++next;
      continue;
    }
    if (err == EAGAIN) {  // buffer full on a socket that should block: wait for room
      pollfd p{sock->fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    errno = err;
    return Errno("send to " + to.ToString());
  }
  if (refused)
    return Status::Fail(EMSGSIZE, std::to_string(refused) + " datagram(s) to " + to.ToString() +
                                      " too big to send");
  return Status::Ok();
}

int LinuxBind::PathMtu(const Endpoint& to, size_t probe_size) const {
  const int family = to.addr.family == 4 ? AF_INET : to.addr.family == 6 ? AF_INET6 : -1;
  if (family < 0) return 0;
  uint32_t mark;
  {
    std::lock_guard lock(mu_);
    mark = mark_;
  }
  // A connected socket sees the route toward the endpoint, with the path MTU the kernel has
  // cached for it; the mark picks the same route the datagrams take.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(to, &ss);
  const bool v4 = family == AF_INET;
  int mtu = 0;
  socklen_t mlen = sizeof mtu;
  if ((mark == 0 || ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &mlen) != 0)
    mtu = 0;
  ::close(fd);
  const size_t headers = v4 ? 28 : 48;
  if (mtu > 0 && probe_size && probe_size + headers <= static_cast<size_t>(mtu)) {
    thread_local std::vector<uint8_t> zeros;
    zeros.assign(probe_size, 0);
    std::lock_guard lock(mu_);
    if (int pfd = ProbeSocketLocked(v4); pfd >= 0)
      (void)::sendto(pfd, zeros.data(), zeros.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&ss), len);
  }
  return mtu > 0 ? mtu : 0;
}

int LinuxBind::LinkMtu(const Endpoint& to) const {
  char name[IF_NAMESIZE];
  if (to.src_ifindex <= 0 || !::if_indextoname(static_cast<unsigned>(to.src_ifindex), name)) return 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  const int r = ::ioctl(fd, SIOCGIFMTU, &ifr);
  ::close(fd);
  return r == 0 && ifr.ifr_mtu > 0 ? ifr.ifr_mtu : 0;
}

int LinuxBind::ProbeSocketLocked(bool v4) const {
  int& fd = probe_fd_[v4 ? 0 : 1];
  if (fd >= 0) return fd;
  // DF set and the cached path MTU not applied (PROBE): a probe leaves whole, and a hop it does
  // not fit answers with ICMP. The socket stays open, since the kernel learns from that ICMP
  // only while a socket it was addressed to exists.
  const int family = v4 ? AF_INET : AF_INET6;
  const int probe = v4 ? IP_PMTUDISC_PROBE : IPV6_PMTUDISC_PROBE;
  int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  if (::setsockopt(s, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU_DISCOVER : IPV6_MTU_DISCOVER,
                   &probe, sizeof probe) != 0 ||
      (mark_ && ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0)) {
    ::close(s);
    return -1;
  }
  fd = s;
  return fd;
}

}  // namespace veltrane::wg
