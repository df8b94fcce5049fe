#pragma once
// The Linux TUN: a /dev/net/tun interface (IFF_TUN | IFF_NO_PI) created by name or adopted from
// an inherited descriptor, non-blocking, with its MTU set. A netlink listener follows the
// interface's administrative state (IFF_UP) and reports changes to a callback, so the device
// can open its UDP sockets only while the interface is up.
//
// Nothing here polls: Read sleeps in poll() on the TUN and a wake-up eventfd, the state
// listener in poll() on its netlink socket and the same eventfd.
//
// Offloads (IFF_VNET_HDR, TUNSETOFFLOAD, super-packets) are not switched on yet; the places
// they belong are marked "offload:" below and in tun_linux.cpp. Read and Write already take the
// headroom offset a virtio header will need.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "wireguard/status.h"
#include "wireguard/tun.h"

namespace veltrane::wg {

class LinuxTun final : public Tun {
 public:
  static constexpr int kDefaultMtu = 1420;

  // Creates (or attaches to) the TUN interface `name` in the caller's network namespace.
  static Status Create(const std::string& name, int mtu, std::unique_ptr<LinuxTun>* out);
  // Adopts an open TUN descriptor (takes ownership), makes it non-blocking and sets the MTU.
  static Status Adopt(int fd, int mtu, std::unique_ptr<LinuxTun>* out);

  ~LinuxTun() override;

  int Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  Status Write(std::span<std::span<uint8_t>> bufs, size_t offset) override;
  size_t BatchSize() const override { return kBatch; }
  int Mtu() const override { return mtu_; }
  std::string Name() const override { return name_; }
  void Close() override;

  int fd() const { return fd_; }
  int ifindex() const { return ifindex_; }
  // The interface's administrative state as last seen.
  bool IsUp() const { return up_.load(); }
  // Called from the state listener's thread on every change of IsUp(). Set it before the
  // device may react; replacing it while changes arrive is safe.
  void SetStateCallback(std::function<void(bool up)> cb);

 private:
  // offload: with IFF_VNET_HDR one read yields a super-packet that splits into many; the batch
  // then counts segments rather than reads.
  static constexpr size_t kBatch = 64;

  LinuxTun(int fd, int wake_fd, std::string name, int ifindex, int mtu);
  // Takes fd (closed on failure), finishes its set-up and starts the state listener.
  static Status Build(int fd, int mtu, std::unique_ptr<LinuxTun>* out);
  Status StartStateListener();
  void StateLoop(int nl_fd);

  const int fd_;
  const int wake_fd_;  // eventfd: becomes readable on Close
  const std::string name_;
  const int ifindex_;
  const int mtu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> up_{false};
  std::mutex cb_mu_;  // guards state_cb_
  std::function<void(bool)> state_cb_;
  std::thread state_thread_;
};

}  // namespace veltrane::wg
