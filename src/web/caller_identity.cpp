#include "web/caller_identity.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace veltrane::web {
namespace {

constexpr std::uint8_t kTcpEstablished = 1;  // TCP_ESTABLISHED of the kernel's TCP states

// Fills one address field of an inet_diag socket id (network byte order, IPv4 in word 0).
void putAddress(__be32 (&out)[4], const boost::asio::ip::address& a) {
  std::memset(out, 0, sizeof out);
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    auto bytes = a.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<uid_t> tcpPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& remote) {
  if (local.address().is_v4() != remote.address().is_v4()) return std::nullopt;
  NetlinkSocket nl;
  if (nl.fd() < 0) return std::nullopt;
  // The kernel answers at once; the timeout only keeps a worker from hanging on a broken host.
  timeval timeout{1, 0};
  ::setsockopt(nl.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  req.header.nlmsg_seq = 1;
  req.body.sdiag_family = remote.address().is_v4() ? AF_INET : AF_INET6;
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0U;
  // The caller's socket: its source is the caller's end, its destination ours.
  req.body.id.idiag_sport = htons(remote.port());
  req.body.id.idiag_dport = htons(local.port());
  putAddress(req.body.id.idiag_src, remote.address());
  putAddress(req.body.id.idiag_dst, local.address());
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof req)
    return std::nullopt;

  alignas(nlmsghdr) std::array<char, 8192> buf;
  ssize_t n = ::recv(nl.fd(), buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: no such socket
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel matched the four-tuple; check it anyway before trusting the uid.
    if (msg->id.idiag_sport != req.body.id.idiag_sport || msg->id.idiag_dport != req.body.id.idiag_dport)
      return std::nullopt;
    // A socket its process has closed (orphaned, or in TIME_WAIT) is reported as root's: only a
    // connected socket that a process still holds names its owner.
    if (msg->idiag_state != kTcpEstablished || msg->idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace veltrane::web
