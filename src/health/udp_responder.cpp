/*
 * A single thread opens a non-blocking IPv4 socket and then loops: it waits in poll, receives one
 * datagram together with the address it was sent to, and returns the same bytes with that address
 * as the source. An eventfd polled beside the socket brings the destructor's stop request into
 * each wait, including the pauses after receive errors. If the socket cannot be set up, the thread
 * logs the reason and ends.
 */
#include "health/udp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/logger.h"
#include "util/error.h"

namespace veltrane::health {

namespace {

// The pause doubles from one failed read to the next: 100, 200, 400, 800, 1600, 3200 and then 5000
// ms, where it stays until a read succeeds.
constexpr int kFirstPauseMs = 100;
constexpr int kLongestPauseMs = 5000;

// Reads errno, so it has to be called before anything else can change it.
Error SysError(std::string_view op) { return MakeError("%s: %s", op, std::strerror(errno)); }

std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return Format("%s:%d", buf, ntohs(a.sin_port));
}

// The listening socket, bound to the device and the address; -1 with the error on failure.
int OpenListener(const ProbeSettings& s, const std::string& address, Error& err) {
  // The zeroed address is the wildcard, so an empty text skips the parsing and binds to every
  // address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.udpPort);
  if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    err = MakeError("%q is not an IPv4 address", address);
    return -1;
  }
  // Non-blocking because Linux may report a socket readable and then discard the datagram; a
  // blocking recvmsg would hang there and miss the stop request.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = SysError("socket");
    return -1;
  }
  const int on = 1;
  // Each step runs only if the one before it succeeded, so err names the first failure. The device
  // is set before the bind, so the port is never open on other interfaces.
  if (!s.device.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, s.device.data(),
                                        static_cast<socklen_t>(s.device.size())) != 0) {
    err = SysError("bind to device " + s.device);
  } else if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    err = SysError("pktinfo");
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = SysError("bind");
  }
  // The error text is already built, so close cannot spoil the errno it came from.
  if (err) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

UdpPingResponder::UdpPingResponder(ProbeSettings settings, std::string virtualIP)
    : settings_(std::move(settings)),
      virtual_ip_(std::move(virtualIP)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC)) {}

UdpPingResponder::~UdpPingResponder() {
  // An eventfd takes an 8-byte integer. Nothing reads it back, so it stays readable and every
  // later wait also reports the end. The join comes before the close, so the thread never polls a
  // closed descriptor.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
}

void UdpPingResponder::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { UdpPingListener(); });
}

bool UdpPingResponder::WaitReadable(int fd, int ms) {
  // poll ignores a negative descriptor, so passing -1 as fd makes this a plain pause that the end
  // of the task cuts short.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (::poll(p, 2, ms) < 0 && errno == EINTR) {
  }
  return (p[1].revents & POLLIN) == 0;
}

void UdpPingResponder::UdpPingListener() {
  // Drops the prefix length: "a.b.c.d/nn" becomes "a.b.c.d". Without a slash, find returns npos
  // and the whole text is kept.
  const std::string address = virtual_ip_.substr(0, virtual_ip_.find('/'));
  Error err;
  const int fd = OpenListener(settings_, address, err);
  if (fd < 0) {
    logging::Errorf("UdpPing Listen failed %s:%d %v\n", address, settings_.udpPort, err);
    return;
  }
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  logging::Infof("UdpPing Listener started on %s:%d (%s)\n", address, settings_.udpPort,
                 AddrText(local));

  std::uint8_t buf[kMaxUdpPingBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  int pause_ms = kFirstPauseMs;
  while (WaitReadable(fd, -1)) {
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    // Rebuilt for each datagram, because recvmsg overwrites the name and control lengths with what
    // it actually received.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      // No datagram was there after all, or a signal came in; neither is a fault, so there is no
      // log line and no pause.
      if (errno == EAGAIN || errno == EINTR) continue;
      logging::Errorf("UdpPing Read failed %v\n", SysError("read"));
      if (!WaitReadable(-1, pause_ms)) break;
      pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
      continue;
    }
    pause_ms = kFirstPauseMs;
    // A datagram longer than the buffer is cut, and the echo holds only its first kMaxUdpPingBytes
    // bytes. An empty one gives 0, which is not an error, and is answered with an empty one.
    const std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf);
    if (ntohs(from.sin_port) == settings_.udpPort) {
      logging::Debugf("UdpPing dropped %d bytes from %s: sent from the probe port\n", bytes,
                      AddrText(from));
      continue;
    }
    // Answer from the address the request was sent to.
    in_pktinfo reply_info{};
    bool have_info = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo in;
        std::memcpy(&in, CMSG_DATA(c), sizeof in);
        // On receipt ipi_addr holds the datagram's destination; on sending, ipi_spec_dst sets the
        // source. The interface index stays 0, so this record does not select one.
        reply_info.ipi_spec_dst = in.ipi_addr;
        have_info = true;
      }
    }
    iovec out_iov{buf, bytes};
    msghdr out{};
    out.msg_name = &from;
    out.msg_namelen = sizeof from;
    out.msg_iov = &out_iov;
    out.msg_iovlen = 1;
    alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (have_info) {
      out.msg_control = out_control;
      // The length must be set before CMSG_FIRSTHDR, which returns null for a buffer too short to
      // hold a header.
      out.msg_controllen = sizeof out_control;
      cmsghdr* c = CMSG_FIRSTHDR(&out);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof reply_info);
      std::memcpy(CMSG_DATA(c), &reply_info, sizeof reply_info);
    }
    // A failed answer is logged and not tried again; the loop goes on to the next datagram.
    if (::sendmsg(fd, &out, MSG_NOSIGNAL) < 0) {
      logging::Errorf("UdpPing Send Resp %d bytes to %v failed: %v\n", bytes, AddrText(from),
                      SysError("write"));
    } else {
      logging::Verbosef("UdpPing Sent Resp %d bytes to %s\n", bytes, AddrText(from));
    }
  }
  ::close(fd);
}

}  // namespace veltrane::health
