#include "hostnet/rtnl_watch.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/format.h"

namespace veltrane::hostnet {
namespace {

// The route's output link: RTA_OIF; 0 when it has none (multipath, blackhole).
int RouteOutputLink(const nlmsghdr* h) {
  const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(rtmsg)));
  for (const rtattr* a = RTM_RTA(rtm); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
      int oif = 0;
      std::memcpy(&oif, RTA_DATA(a), sizeof oif);
      return oif;
    }
  }
  return 0;
}

}  // namespace

RtnlLoss ScanRtnlMessages(std::span<const std::uint8_t> buffer, int linkIndex) {
  RtnlLoss out;
  auto len = static_cast<unsigned>(buffer.size());
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    const auto mine = [&](int index) { return linkIndex == 0 || index == linkIndex; };
    switch (h->nlmsg_type) {
      case NLMSG_OVERRUN:
        out.overrun = true;
        break;
      case RTM_DELLINK:
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
          out.lost |= mine(static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_index);
        }
        break;
      case RTM_NEWLINK:
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
          const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
          out.lost |= mine(ifi->ifi_index) && (ifi->ifi_flags & IFF_UP) == 0;
        }
        break;
      case RTM_DELADDR:
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
          out.lost |= mine(static_cast<int>(static_cast<const ifaddrmsg*>(NLMSG_DATA(h))->ifa_index));
        }
        break;
      case RTM_DELROUTE:
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) out.lost |= mine(RouteOutputLink(h));
        break;
      default:
        break;
    }
  }
  return out;
}

RtnlWatch::RtnlWatch() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) {
    err_ = MakeError("rtnetlink socket: %s", std::strerror(errno));
    return;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err_ = MakeError("rtnetlink subscription: %s", std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
  }
}

RtnlWatch::~RtnlWatch() {
  if (fd_ >= 0) ::close(fd_);
}

RtnlLoss RtnlWatch::Drain(int linkIndex) {
  RtnlLoss out;
  if (fd_ < 0) return out;
  std::vector<std::uint8_t> buf(64 * 1024);
  // Bounded, so that a flood of notifications cannot keep the caller here.
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket's buffer overflowed: notifications were lost, so look at everything.
      if (errno == ENOBUFS) {
        out.overrun = true;
        continue;
      }
      return out;  // EAGAIN: nothing more waiting
    }
    if (n == 0) return out;
    const RtnlLoss got = ScanRtnlMessages(std::span(buf.data(), static_cast<std::size_t>(n)), linkIndex);
    out.lost |= got.lost;
    out.overrun |= got.overrun;
  }
  out.overrun = true;  // more waiting: treat it as lost notifications
  return out;
}

}  // namespace veltrane::hostnet
