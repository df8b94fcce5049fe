#pragma once
// The Linux UDP bind: one IPv4 and one IPv6 socket (IPV6_V6ONLY) on the same port, each with
// its own receive function moving batches through recvmmsg, and sends in batches through
// sendmmsg. Every received datagram records the local address and interface it arrived on
// (IP_PKTINFO / IPV6_PKTINFO) in Endpoint::src, and sends to an endpoint that carries one go out
// from that address ("sticky" source), falling back to the routing choice when the address is
// gone.
//
// Sockets live in a shared set: Close wakes the receive functions through an eventfd and drops
// the bind's reference; the descriptors close when the last receive function lets go, so a
// descriptor number is never reused under a thread still polling it.
//
// Offloads: UDP_SEGMENT (GSO) for equal-size runs and UDP_GRO on receive are the next step; the
// places are marked "offload:" in bind_linux.cpp.
#include <memory>
#include <mutex>

#include "wireguard/bind.h"

namespace veltrane::wg {

class LinuxBind final : public Bind {
 public:
  static constexpr size_t kBatch = 64;

  LinuxBind() = default;
  ~LinuxBind() override { Close(); }

  Status Open(uint16_t port, uint16_t* bound_port, std::vector<ReceiveFn>* receivers) override;
  void Close() override;
  Status Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override;
  Status SetMark(uint32_t mark) override;
  size_t BatchSize() const override { return kBatch; }

  struct Sockets;  // the descriptors of one Open, shared with its receive functions

 private:
  std::shared_ptr<Sockets> Current() const;

  mutable std::mutex mu_;  // guards socks_ and mark_
  std::shared_ptr<Sockets> socks_;
  uint32_t mark_ = 0;
};

}  // namespace veltrane::wg
