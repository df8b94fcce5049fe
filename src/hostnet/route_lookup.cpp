#include "hostnet/route_lookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "util/format.h"

namespace veltrane::hostnet {
namespace {

// Closes the socket on every return.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Error ErrnoError(const char* what, int err) { return MakeError("%s: %s", what, std::strerror(err)); }

std::string TableName(std::uint32_t table) {
  switch (table) {
    case RT_TABLE_MAIN:
      return "main";
    case RT_TABLE_LOCAL:
      return "local";
    case RT_TABLE_DEFAULT:
      return "default";
    default:
      return std::to_string(table);
  }
}

std::string TypeName(unsigned type) {
  switch (type) {
    case RTN_UNICAST:
      return "unicast";
    case RTN_LOCAL:
      return "local";
    case RTN_BROADCAST:
      return "broadcast";
    case RTN_ANYCAST:
      return "anycast";
    case RTN_MULTICAST:
      return "multicast";
    case RTN_BLACKHOLE:
      return "blackhole";
    case RTN_UNREACHABLE:
      return "unreachable";
    case RTN_PROHIBIT:
      return "prohibit";
    case RTN_THROW:
      return "throw";
    default:
      return std::to_string(type);
  }
}

std::string AddressText(int family, const void* data, std::size_t len) {
  IpAddr a;
  if (family == AF_INET && len >= 4) {
    a.family = IpAddr::Family::kV4;
  } else if (family == AF_INET6 && len >= 16) {
    a.family = IpAddr::Family::kV6;
  } else {
    return {};
  }
  std::memcpy(a.bytes.data(), data, a.size());
  return a.text();
}

std::string LinkName(int index) {
  char name[IF_NAMESIZE] = {};
  if (index > 0 && if_indextoname(static_cast<unsigned>(index), name)) return name;
  return index > 0 ? Format("link %d", index) : std::string();
}

// The route of one RTM_NEWROUTE answer.
KernelRoute ReadRoute(const nlmsghdr* h) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  KernelRoute out;
  std::uint32_t table = rt->rtm_table;
  int oif = 0;
  std::string dst;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const void* data = RTA_DATA(a);
    const std::size_t n = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case RTA_DST:
        dst = AddressText(rt->rtm_family, data, n);
        break;
      case RTA_OIF:
        if (n >= sizeof(int)) std::memcpy(&oif, data, sizeof(int));
        break;
      case RTA_GATEWAY:
        out.gateway = AddressText(rt->rtm_family, data, n);
        break;
      case RTA_PREFSRC:
        out.source = AddressText(rt->rtm_family, data, n);
        break;
      case RTA_TABLE:
        if (n >= sizeof(std::uint32_t)) std::memcpy(&table, data, sizeof(std::uint32_t));
        break;
      case RTA_MULTIPATH:
        // A route over several next hops: the first one stands for all.
        if (n >= sizeof(rtnexthop) && oif == 0) {
          const auto* nh = static_cast<const rtnexthop*>(data);
          oif = nh->rtnh_ifindex;
          int nlen = static_cast<int>(std::min<std::size_t>(nh->rtnh_len, n)) - static_cast<int>(RTNH_LENGTH(0));
          for (const auto* na = reinterpret_cast<const rtattr*>(RTNH_DATA(nh)); RTA_OK(na, nlen);
               na = RTA_NEXT(na, nlen)) {
            if (na->rta_type == RTA_GATEWAY) out.gateway = AddressText(rt->rtm_family, RTA_DATA(na), RTA_PAYLOAD(na));
          }
        }
        break;
      default:
        break;
    }
  }
  if (rt->rtm_dst_len == 0) {
    out.destination = "default";
  } else {
    out.destination = Format("%s/%d", dst, static_cast<int>(rt->rtm_dst_len));
  }
  out.device = LinkName(oif);
  out.table = TableName(table);
  out.type = TypeName(rt->rtm_type);
  return out;
}

}  // namespace

std::string KernelRoute::text() const {
  std::string s = destination;
  if (type != "unicast") s = type + " " + s;
  if (!gateway.empty()) s += " via " + gateway;
  if (!device.empty()) s += " dev " + device;
  if (!table.empty()) s += " table " + table;
  return s;
}

RouteLookup LookupRoute(const IpAddr& dest, std::chrono::milliseconds limit) {
  NetlinkSocket sock;
  if (sock.fd() < 0) return {std::nullopt, ErrnoError("netlink socket", errno)};
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr h;
    rtmsg rt;
    std::array<char, 64> attrs;
  } req{};
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.rt.rtm_family = static_cast<unsigned char>(dest.address_family());
  req.rt.rtm_dst_len = static_cast<unsigned char>(dest.max_bits());
  req.rt.rtm_flags = RTM_F_FIB_MATCH;
  auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req.h) + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))));
  attr->rta_type = RTA_DST;
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(dest.size()));
  std::memcpy(RTA_DATA(attr), dest.bytes.data(), dest.size());
  req.h.nlmsg_len = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))) + RTA_ALIGN(attr->rta_len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.fd(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return {std::nullopt, ErrnoError("route lookup", errno)};

  alignas(nlmsghdr) std::array<char, 16384> buf;
  // One answer is expected; a few messages more are tolerated, never an endless stream.
  for (int reads = 0; reads < 8; ++reads) {
    ssize_t n = recv(sock.fd(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, ErrnoError("route lookup", errno == EAGAIN ? ETIMEDOUT : errno)};
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) continue;  // an acknowledgement; the route comes in its own message
        return {std::nullopt, Error(std::strerror(-e->error))};
      }
      if (h->nlmsg_type == RTM_NEWROUTE) return {ReadRoute(h), Error()};
      if (h->nlmsg_type == NLMSG_DONE) return {std::nullopt, Error("no route in the kernel's answer")};
    }
  }
  return {std::nullopt, Error("no route in the kernel's answer")};
}

}  // namespace veltrane::hostnet
