#pragma once
// The packet capture: copies of the plaintext packets the device reads from and writes to its
// TUN, for one operator at a time.
//
// Installed on the device as its capture hook, beside the trace. While no capture runs the gate
// stays closed and a packet costs the device one load and a branch. While one runs, the data
// path filters each packet and copies it into a bounded ring of fixed slots; when the ring is
// full the packet is counted as dropped, so the data path never waits for the reader. The reader
// (the control channel's connection) drains the ring on its own thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wireguard/netaddr.h"
#include "wireguard/trace_hooks.h"

namespace veltrane::packettrace {

// Which packets a capture keeps. Every part that is set must match.
struct CaptureFilter {
  std::vector<wg::IpPrefix> host;  // source or destination inside one of these (--host)
  std::vector<wg::IpPrefix> peer;  // source or destination inside one of these (a peer's nets)
  int port = -1;                   // TCP, UDP or SCTP source or destination port; -1 any

  // packet: one IPv4 or IPv6 packet. Non-IP packets never match a filter with a part set.
  bool Matches(std::span<const uint8_t> packet) const;
};

class PacketCapture final : public wg::TraceHook {
 public:
  static constexpr size_t kSnapLength = 2048;  // bytes kept of each packet; the rest is cut
  static constexpr size_t kDefaultSlots = 2048;  // some 4 MB while a capture runs

  explicit PacketCapture(size_t slots = kDefaultSlots);

  // Opens the gate for one capture; false when one runs already.
  bool Start(CaptureFilter filter);
  // Closes the gate and forgets the filter and what the reader has not taken. Idempotent.
  void Stop();
  bool running() const { return gate_.load(std::memory_order_relaxed) != 0; }

  // Appends at most max packets taken from the ring to out as pcap records; how many it took.
  size_t Drain(std::string& out, size_t max);
  // Packets that matched while the ring was full, in the running (or last) capture.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  void OnPacket(wg::TraceEvent event, std::span<const uint8_t> packet,
                const wg::Endpoint* endpoint) override;

 private:
  struct Slot {
    int64_t sec = 0, usec = 0;
    uint32_t wire = 0, kept = 0;
    uint8_t data[kSnapLength];
  };

  std::atomic<int> gate_{0};  // 1 while a capture runs
  std::atomic<uint64_t> dropped_{0};
  std::mutex mu_;  // guards filter_, the ring indices and the slots between them
  std::optional<CaptureFilter> filter_;
  std::vector<Slot> slots_;  // allocated while a capture runs
  const size_t capacity_;
  uint64_t head_ = 0;  // next slot the data path fills
  uint64_t tail_ = 0;  // next slot the reader takes
  std::mutex drain_mu_;  // one reader at a time copies slots outside mu_
};

}  // namespace veltrane::packettrace
