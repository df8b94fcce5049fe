#include "wireguard/bind_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace veltrane::wg {

struct LinuxBind::Sockets {
  int v4 = -1;
  int v6 = -1;  // -1 when the host has no IPv6
  int wake = -1;
  std::atomic<bool> closed{false};

  ~Sockets() {
    for (int fd : {v4, v6, wake})
      if (fd >= 0) ::close(fd);
  }
  void Shut() {
    if (closed.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

namespace {

constexpr size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                    ? CMSG_SPACE(sizeof(in6_pktinfo))
                                    : CMSG_SPACE(sizeof(in_pktinfo));

Status Errno(const std::string& what) {
  int e = errno;
  return Status::Fail(e, what + ": " + std::strerror(e));
}

Status OpenSocket(int family, uint16_t port, uint32_t mark, int* out) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("udp socket");
  int one = 1;
  bool ok = true;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    ok = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    len = sizeof *sa;
  } else {
    ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    len = sizeof *sa;
  }
  // offload: UDP_GRO and larger socket buffers are set here.
  if (ok && mark) ok = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  if (!ok || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    Status st = Errno(ok ? "udp bind" : "udp socket option");
    ::close(fd);
    return st;
  }
  *out = fd;
  return Status::Ok();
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

// The local address a datagram arrived on, from its packet-info control message.
void ReadPktInfo(msghdr& mh, Endpoint* ep) {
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
    }
  }
}

// Writes the sticky-source control message for ep into control; returns its length (0: none).
size_t WritePktInfo(const Endpoint& ep, char* control) {
  if (!ep.src.valid() || ep.src.family != ep.addr.family) return 0;
  msghdr mh{};
  mh.msg_control = control;
  mh.msg_controllen = kControlSize;
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  if (ep.src.family == 4) {
    in_pktinfo pi{};
    std::memcpy(&pi.ipi_spec_dst, ep.src.bytes.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
  }
  in6_pktinfo pi{};
  std::memcpy(&pi.ipi6_addr, ep.src.bytes.data(), 16);
  pi.ipi6_ifindex = static_cast<unsigned>(ep.src_ifindex);
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof pi);
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return CMSG_SPACE(sizeof pi);
}

// One socket's receive function. Its vectors are sized once; nothing is allocated per call.
class Receiver {
 public:
  Receiver(std::shared_ptr<LinuxBind::Sockets> socks, int fd)
      : socks_(std::move(socks)),
        fd_(fd),
        hdrs_(LinuxBind::kBatch),
        iovs_(LinuxBind::kBatch),
        names_(LinuxBind::kBatch),
        control_(LinuxBind::kBatch * kControlSize) {}

  int operator()(std::span<Datagram> msgs) {
    const size_t n = std::min(msgs.size(), LinuxBind::kBatch);
    for (;;) {
      if (socks_->closed) return -1;
      for (size_t i = 0; i < n; ++i) {
        iovs_[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
        msghdr& mh = hdrs_[i].msg_hdr;
        mh = {};
        mh.msg_name = &names_[i];
        mh.msg_namelen = sizeof names_[i];
        mh.msg_iov = &iovs_[i];
        mh.msg_iovlen = 1;
        mh.msg_control = &control_[i * kControlSize];
        mh.msg_controllen = kControlSize;
      }
      // offload: with UDP_GRO one message may hold several datagrams of a gso_size.
      int r = ::recvmmsg(fd_, hdrs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (r > 0) {
        for (int i = 0; i < r; ++i) {
          msgs[i].size = std::min<size_t>(hdrs_[i].msg_len, msgs[i].buf.size());
          msgs[i].source = FromSockaddr(names_[i]);
          ReadPktInfo(hdrs_[i].msg_hdr, &msgs[i].source);
        }
        return r;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR) {
        if (errno == EBADF || errno == ENOTSOCK) return -1;
        continue;  // an error queued by ICMP and the like: the socket still works
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {socks_->wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
      if (fds[1].revents) return -1;
    }
  }

 private:
  std::shared_ptr<LinuxBind::Sockets> socks_;
  int fd_;
  std::vector<mmsghdr> hdrs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<char> control_;
};

}  // namespace

Status LinuxBind::Open(uint16_t port, uint16_t* bound_port, std::vector<ReceiveFn>* receivers) {
  std::lock_guard lock(mu_);
  if (socks_) return Status::Fail(EBUSY, "bind already open");
  auto s = std::make_shared<Sockets>();
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return Errno("eventfd");
  // With port 0 the kernel picks the IPv4 port; IPv6 must then get the same one, which may be
  // taken, so try a few times.
  for (int attempt = 0;; ++attempt) {
    if (Status st = OpenSocket(AF_INET, port, mark_, &s->v4)) return st;
    uint16_t actual = LocalPort(s->v4);
    Status st6 = OpenSocket(AF_INET6, actual, mark_, &s->v6);
    if (!st6) {
      *bound_port = actual;
      break;
    }
    s->v6 = -1;
    if (st6.code == EAFNOSUPPORT) {  // no IPv6 on this host
      *bound_port = actual;
      break;
    }
    ::close(s->v4);
    s->v4 = -1;
    if (port != 0 || st6.code != EADDRINUSE || attempt >= 100) return st6;
  }
  receivers->clear();
  receivers->emplace_back(Receiver(s, s->v4));
  if (s->v6 >= 0) receivers->emplace_back(Receiver(s, s->v6));
  socks_ = std::move(s);
  return Status::Ok();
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

Status LinuxBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  if (!socks_) return Status::Ok();
  for (int fd : {socks_->v4, socks_->v6})
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
      return Errno("set fwmark");
  return Status::Ok();
}

Status LinuxBind::Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) {
  auto s = Current();
  if (!s || s->closed) return Status::Fail(ENOTCONN, "bind closed");
  int fd = to.addr.family == 4 ? s->v4 : to.addr.family == 6 ? s->v6 : -1;
  if (fd < 0) return Status::Fail(EAFNOSUPPORT, "no socket for " + to.ToString());

  thread_local std::vector<mmsghdr> hdrs;
  thread_local std::vector<iovec> iovs;
  sockaddr_storage dst;
  socklen_t dst_len = ToSockaddr(to, &dst);
  alignas(cmsghdr) char control[kControlSize];
  size_t control_len = WritePktInfo(to, control);

  size_t done = 0;
  while (done < datagrams.size()) {
    // offload: a run of equal-size datagrams becomes one UDP_SEGMENT message here.
    const size_t n = std::min(datagrams.size() - done, kBatch);
    hdrs.resize(n);
    iovs.resize(n);
    for (size_t i = 0; i < n; ++i) {
      auto d = datagrams[done + i];
      iovs[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      msghdr& mh = hdrs[i].msg_hdr;
      mh = {};
      mh.msg_name = &dst;
      mh.msg_namelen = dst_len;
      mh.msg_iov = &iovs[i];
      mh.msg_iovlen = 1;
      mh.msg_control = control_len ? control : nullptr;
      mh.msg_controllen = control_len;
    }
    int r = ::sendmmsg(fd, hdrs.data(), static_cast<unsigned>(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (control_len && (errno == EINVAL || errno == EADDRNOTAVAIL || errno == ENETUNREACH)) {
        control_len = 0;  // the sticky source left this host: let routing choose
        continue;
      }
      if (errno == EAGAIN) {  // socket buffer full: wait for room rather than drop the run
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        if (s->closed) return Status::Fail(ENOTCONN, "bind closed");
        continue;
      }
      return Errno("send to " + to.ToString());
    }
    done += static_cast<size_t>(r);
  }
  return Status::Ok();
}

}  // namespace veltrane::wg
