#pragma once
// The packet capture: copies of the plaintext packets the device reads from and writes to its
// TUN, for one operator at a time.
//
// Installed on the device as its capture hook, beside the trace. While no capture runs the gate
// stays closed and a packet costs the device one load and a branch. While one runs, the data
// path filters each packet, takes a position in a bounded ring of fixed slots allocated when
// the capture starts, and copies the packet into it outside any lock; when the ring is full the
// packet is counted as dropped, so the data path never waits for the reader. The reader (the
// control channel's connection) drains the ring on its own thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "packettrace/pcap_format.h"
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
  // Bytes kept of each packet, the rest cut: the headers a support case reads, and the start of
  // what they carry, unless a capture asks for more (up to the slots' size).
  static constexpr size_t kDefaultSnapLength = 256;
  static constexpr size_t kMaxSnapLength = 2048;
  static constexpr size_t kDefaultSlots = 2048;  // some 4 MB while a capture runs

  explicit PacketCapture(size_t slots = kDefaultSlots);
  ~PacketCapture() override;

  // Opens the gate for one capture keeping snap bytes of each packet (1 to kMaxSnapLength);
  // false when one runs already.
  bool Start(CaptureFilter filter, size_t snap = kDefaultSnapLength);
  size_t snapLength() const { return snap_.load(std::memory_order_relaxed); }
  // Closes the gate and forgets the filter and what the reader has not taken; returns once no
  // data-path thread writes a slot any more. Idempotent.
  void Stop();
  bool running() const { return gate_.load(std::memory_order_relaxed) != 0; }

  // The reader's side, one thread at a time. Peek appends the next (at most max) packets as
  // pcap records where they lie in the ring, to be sent from there; they stay valid, and the
  // data path leaves their slots alone, until Release hands the first n back (or Stop).
  size_t Peek(std::vector<std::span<const uint8_t>>& records, size_t max);
  void Release(size_t n);
  // Packets that matched while the ring was full, in the running (or last) capture.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  void OnPacket(wg::TraceEvent event, std::span<const uint8_t> packet,
                const wg::Endpoint* endpoint) override;

 private:
  struct alignas(64) Slot {
    // Its position in the ring plus one once the data path has filled it: the reader takes
    // slots in order and stops at the first one still being written.
    std::atomic<uint64_t> filled{0};
    uint32_t kept = 0;
    uint8_t record[kPcapRecordHeaderSize + kMaxSnapLength];  // the pcap record, ready to send
  };

  // The data path's lock: held only to test the filter and to take a position in the ring,
  // never while copying. A spin lock: its holder only tests the filter and counts.
  void Lock();
  void Unlock() { busy_.store(false, std::memory_order_release); }

  std::atomic<int> gate_{0};  // 1 while a capture runs
  alignas(64) std::atomic<bool> busy_{false};
  std::optional<CaptureFilter> filter_;  // guarded by busy_
  std::atomic<size_t> snap_{kDefaultSnapLength};  // set with filter_
  std::atomic<uint64_t> head_{0};        // next position the data path fills; written under busy_
  alignas(64) std::atomic<uint64_t> tail_{0};  // next position the reader takes
  alignas(64) std::atomic<uint64_t> dropped_{0};
  std::unique_ptr<Slot[]> slots_;  // allocated while a capture runs
  const size_t capacity_;
  std::mutex control_mu_;  // Start, Stop, Peek and Release, one at a time
  uint64_t peeked_ = 0;    // the position after the last record Peek handed out
};

}  // namespace veltrane::packettrace
