#pragma once
// The Linux TUN: a /dev/net/tun interface (IFF_TUN | IFF_NO_PI) created by name or adopted from
// an inherited descriptor, non-blocking, with its MTU set. A netlink listener follows the
// interface's administrative state (IFF_UP) and reports changes to a callback, so the device
// can open its UDP sockets only while the interface is up. The listener follows the interface
// into another network namespace when it is moved there (tun_link_watch.h).
//
// Nothing here polls: Read sleeps in poll() on the TUN and a wake-up eventfd, the state
// listener in poll() on its netlink socket and the same eventfd.
//
// Offloads: the TUN is opened with IFF_VNET_HDR and TUNSETOFFLOAD asks for checksum offload,
// TSO4/TSO6 (with ECN) and USO4/USO6, dropping what the kernel refuses. Then one read brings a
// super-packet of up to 64 KiB, which Read cuts into segments (tun_segment.h), and Write merges
// the segments of a flow into one super-packet per write (tun_coalesce.h), with the virtio
// header in the offset headroom. Without IFF_VNET_HDR (an adopted descriptor opened without it,
// or a kernel that refuses it) packets go one per system call as they are. A burst of UDP
// datagrams is written in pieces, and after each the writing thread yields its processor, so
// that the applications it woke can drain their sockets before the next (datagram_burst.h).
//
// MTU: the listener also follows the interface's MTU (Mtu()). With IFF_VNET_HDR a packet longer
// than the caller's buffer is kept back once (tun.h), so the device can grow its buffers when the
// MTU went up; a plain read cuts it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "wireguard/status.h"
#include "wireguard/tun.h"
#include "wireguard/tun_link_watch.h"
#include "wireguard/tun_segment.h"

struct nlmsghdr;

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
  // The interface's MTU as last seen: the state listener follows changes made after start
  // (`ip link set <dev> mtu N`).
  int Mtu() const override { return mtu_.load(std::memory_order_relaxed); }
  std::string Name() const override { return name_; }
  void Close() override;

  int fd() const { return fd_; }
  // Whether packets carry a virtio header, and the TUN_F_* offloads the kernel accepted.
  bool vnet_hdr() const { return vnet_; }
  unsigned offloads() const { return offloads_; }
  // The offloads as words ("csum tso4 tso6 ..."), or "none"; for the device's start-up log.
  std::string OffloadText() const;
  // Whether Write still merges TCP or UDP packets: both stop for good once the kernel refuses
  // such a super-packet that it takes as single packets.
  bool CoalescesTcp() const { return tcp_ok_.load(); }
  bool CoalescesUdp() const { return udp_ok_.load(); }
  // The interface's index in the namespace that holds it now.
  int ifindex() const { return ifindex_.load(); }
  // The interface's administrative state as last seen.
  bool IsUp() const { return up_.load(); }
  // Called from the state listener's thread on every change of IsUp(). Set it before the
  // device may react; replacing it while changes arrive is safe.
  void SetStateCallback(std::function<void(bool up)> cb);

 private:
  // One read may bring a 64 KiB super-packet; cut at a small MSS (536) that is 123 segments,
  // so a batch of 128 takes the whole of one in the usual case (smaller segments are kept for
  // the next Read). The device sizes its buffer pools from this.
  static constexpr size_t kBatch = 128;
  static constexpr size_t kReadBufSize = 10 + 65535;  // virtio header + largest IP packet

  LinuxTun(int fd, int wake_fd, std::string name, int ifindex, int mtu, bool vnet,
           unsigned offloads);
  // Takes fd (closed on failure), finishes its set-up and starts the state listener.
  static Status Build(int fd, int mtu, std::unique_ptr<LinuxTun>* out);
  Status StartStateListener();
  void StateLoop(LinkWatch watch);
  // After the interface left the watched namespace: a watch where it is now, and its state
  // there; down when it is gone.
  bool Follow(LinkWatch* watch);
  // Takes the MTU from an RTM_NEWLINK message about this interface.
  void FollowMtu(const ::nlmsghdr* h);
  int ReadPlain(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  int ReadVnet(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  Status WritePlain(std::span<std::span<uint8_t>> bufs, size_t offset);
  Status WriteVnet(std::span<std::span<uint8_t>> bufs, size_t offset);
  bool WaitReadable();

  const int fd_;
  const int wake_fd_;  // eventfd: becomes readable on Close
  const std::string name_;
  std::atomic<int> ifindex_;
  std::atomic<int> mtu_;
  const bool vnet_;
  const unsigned offloads_;
  std::atomic<bool> tcp_ok_, udp_ok_;
  // Read side state, used by the one reading thread: the last packet read and the segments of
  // it not yet handed out.
  std::unique_ptr<uint8_t[]> rbuf_;
  Segmenter seg_;
  bool kept_back_ = false;  // the next segment was too long for the last call's buffer
  std::atomic<bool> closed_{false};
  std::atomic<bool> up_{false};
  std::mutex cb_mu_;  // guards state_cb_
  std::function<void(bool)> state_cb_;
  std::thread state_thread_;
};

}  // namespace veltrane::wg
