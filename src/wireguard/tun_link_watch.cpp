#include "wireguard/tun_link_watch.h"

#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace veltrane::wg {
namespace {

Status Errno(const std::string& what) {
  int e = errno;
  return Status::Fail(e, what + ": " + std::strerror(e));
}

// The interface's current name (it may have been renamed since the TUN was opened).
bool TunName(int tun_fd, ifreq* ifr) {
  *ifr = ifreq{};
  return ::ioctl(tun_fd, TUNGETIFF, ifr) == 0;
}

// The namespace that holds the TUN's interface, as a descriptor the caller closes; -1 with
// errno set when the kernel cannot tell (no TUNGETDEVNETNS) or the interface is gone.
int TunNamespace(int tun_fd) { return ::ioctl(tun_fd, TUNGETDEVNETNS); }

// The listener and the query socket, created on the calling thread (in its namespace).
Status OpenSockets(int* nl, int* query) {
  *nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (*nl < 0) return Errno("netlink socket");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  if (::bind(*nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return Errno("netlink bind");
  *query = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (*query < 0) return Errno("interface query socket");
  return Status::Ok();
}

}  // namespace

LinkWatch::~LinkWatch() { Reset(); }

LinkWatch::LinkWatch(LinkWatch&& o) noexcept { *this = std::move(o); }

LinkWatch& LinkWatch::operator=(LinkWatch&& o) noexcept {
  if (this == &o) return *this;
  Reset();
  nl_ = o.nl_, query_ = o.query_, ifindex_ = o.ifindex_, ns_dev_ = o.ns_dev_, ns_ino_ = o.ns_ino_;
  o.nl_ = o.query_ = -1;
  return *this;
}

void LinkWatch::Reset() {
  if (nl_ >= 0) ::close(nl_);
  if (query_ >= 0) ::close(query_);
  nl_ = query_ = -1;
}

Status LinkWatch::Open(int tun_fd, LinkWatch* out) {
  LinkWatch w;
  Status st;
  int ns = TunNamespace(tun_fd);
  if (ns < 0 && errno != EINVAL && errno != ENOTTY) return Errno("interface namespace");
  struct stat own{}, sb{};
  if (ns >= 0 && ::fstat(ns, &sb) == 0) w.ns_dev_ = sb.st_dev, w.ns_ino_ = sb.st_ino;
  const bool here = ns < 0 || (::stat("/proc/thread-self/ns/net", &own) == 0 && own.st_dev == sb.st_dev &&
                               own.st_ino == sb.st_ino);
  if (here) {
    // An older kernel, or the interface is in the caller's namespace (as at start): no thread.
    st = OpenSockets(&w.nl_, &w.query_);
    if (ns >= 0) ::close(ns);
  } else {
    // Subscribing before the state is read (below) means no change falls between the two.
    std::thread([&] {
      if (::setns(ns, CLONE_NEWNET) < 0) {
        st = Errno("enter the interface's namespace");
        return;
      }
      st = OpenSockets(&w.nl_, &w.query_);
    }).join();
    ::close(ns);
  }
  if (st) return st;
  ifreq ifr;
  if (!TunName(tun_fd, &ifr)) return Errno("tun get interface");
  if (::ioctl(w.query_, SIOCGIFINDEX, &ifr) < 0) return Errno("tun interface index");
  w.ifindex_ = ifr.ifr_ifindex;
  *out = std::move(w);
  return Status::Ok();
}

bool LinkWatch::Holds(int tun_fd) const {
  int ns = TunNamespace(tun_fd);
  if (ns < 0) return errno == EINVAL || errno == ENOTTY;  // gone, or cannot be told
  struct stat sb{};
  bool same = ::fstat(ns, &sb) == 0 && sb.st_dev == ns_dev_ && sb.st_ino == ns_ino_;
  ::close(ns);
  return same;
}

bool LinkWatch::ReadIsUp(int tun_fd, bool* up) const {
  ifreq ifr;
  if (query_ < 0 || !TunName(tun_fd, &ifr)) return false;
  if (::ioctl(query_, SIOCGIFFLAGS, &ifr) < 0) return false;
  *up = (ifr.ifr_flags & IFF_UP) != 0;
  return true;
}

}  // namespace veltrane::wg
