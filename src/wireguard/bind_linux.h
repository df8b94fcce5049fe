#pragma once
// The Linux UDP bind: one IPv4 and one IPv6 socket (IPV6_V6ONLY) on the same port, each with
// its own receive function. Every received datagram records the local address and interface it
// arrived on (IP_PKTINFO / IPV6_PKTINFO) in Endpoint::src, and sends to an endpoint that carries
// one go out from that address ("sticky" source), falling back to the routing choice when the
// address is gone.
//
// Offloads, probed when the sockets open and used when the kernel has them:
// - Send: runs of equal-size datagrams (the last may be shorter) go out as one message with a
//   UDP_SEGMENT control message, several such messages per sendmmsg. A send that fails with EIO
//   (a route through a device without checksum offload) is repeated without segmentation, and
//   segmentation stays off for that socket.
// - Receive: UDP_GRO lets one message carry many datagrams of one sender; the receive function
//   reads a few messages at once into its own 64 KiB buffers and cuts them into the caller's
//   datagram buffers by the segment size the kernel reports. Without UDP_GRO it reads straight
//   into the caller's buffers.
// - Socket buffers of a few MiB (the FORCE options when we may, the plain ones otherwise).
//
// Outer packets, the same on every send (lone datagrams, segmented runs, handshakes): IPv4
// datagrams leave without DF (IP_PMTUDISC_DONT), so a smaller hop on the path fragments them
// rather than dropping them; IPv6 datagrams are fragmented by the kernel at the source to the
// path MTU it has learnt (IPV6_PMTUDISC_WANT), as IPv6 routers never fragment. A segmented run
// the path cannot take (EINVAL/EMSGSIZE) goes again one datagram at a time; a single datagram
// the kernel still refuses (EMSGSIZE: too big to send in any form) is skipped, the rest of the
// batch goes, and Send reports EMSGSIZE so the device counts and logs it.
//
// The sockets block. Close shuts them down (shutdown(SHUT_RDWR)), which wakes a receive blocked
// in recvmmsg and a send waiting for buffer room; the descriptors close when the last receive
// function lets go, so a descriptor number is never reused under a thread still reading it.
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "wireguard/bind.h"

namespace veltrane::wg {

class LinuxBind final : public Bind {
 public:
  static constexpr size_t kBatch = 128;       // datagrams per receive call, messages per sendmmsg
  static constexpr size_t kGroMessages = 16;  // 64 KiB receive buffers per socket with UDP_GRO
  static constexpr int kSocketBuffer = 4 << 20;

  using SendMmsgFn = int (*)(int fd, mmsghdr* msgs, unsigned n, int flags);
  struct Options {
    // Offloads to leave unused even where the kernel has them (tests of the fallbacks).
    bool gso = true;
    bool gro = true;
    // The system call behind Send; tests put a kernel that refuses something in front of it.
    SendMmsgFn sendmmsg = &::sendmmsg;
  };

  LinuxBind() = default;
  explicit LinuxBind(Options options) : options_(options) {}
  ~LinuxBind() override;

  Status Open(uint16_t port, uint16_t* bound_port, std::vector<ReceiveFn>* receivers) override;
  void Close() override;
  Status Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override;
  Status SetMark(uint32_t mark) override;
  size_t BatchSize() const override { return kBatch; }
  int PathMtu(const Endpoint& to, size_t probe_size) const override;
  int LinkMtu(const Endpoint& to) const override;

  // Whether the open sockets of a family (4 or 6) use UDP_SEGMENT / UDP_GRO right now.
  bool SendOffload(int family) const;
  bool ReceiveOffload(int family) const;

  struct Sockets;  // the descriptors of one Open, shared with its receive functions

 private:
  std::shared_ptr<Sockets> Current() const;
  // The path MTU probe socket of a family, opened on first use; -1 if it cannot be.
  int ProbeSocketLocked(bool v4) const;

  const Options options_;
  mutable std::mutex mu_;  // guards socks_, mark_ and probe_fd_
  std::shared_ptr<Sockets> socks_;
  uint32_t mark_ = 0;
  mutable int probe_fd_[2] = {-1, -1};  // IPv4, IPv6
};

}  // namespace veltrane::wg
