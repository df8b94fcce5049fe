#pragma once
// The TUN side of the device: where plaintext IP packets enter and leave. Both calls move a
// batch of packets, so a platform TUN can read one offloaded super-packet and hand over its
// segments, or coalesce many written segments into one write.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "wireguard/status.h"

namespace veltrane::wg {

class Tun {
 public:
  virtual ~Tun() = default;

  // Reads up to bufs.size() packets; packet i is written at bufs[i].data() + offset and its
  // length stored in sizes[i]. Blocks until at least one packet is there. Returns the count, or
  // -1 once the TUN is closed. Called by one thread at a time.
  // A packet longer than its buffer (the MTU went up): behind other packets it ends the batch
  // and comes first in the next call; first in a call, the call returns 0 with its length in
  // sizes[0] and keeps it, so the caller may offer larger buffers. Offered too small a buffer
  // again, it is cut and its whole length reported past the buffer's end, so the caller counts
  // it. (A TUN that cannot keep a packet back cuts it at once.)
  virtual int Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;

  // Writes packets; packet i is bufs[i] from offset to its end. The offset bytes in front of
  // each packet are headroom the implementation may use (for a virtio header), and it may
  // rewrite buffers to coalesce packets. Thread-safe.
  virtual Status Write(std::span<std::span<uint8_t>> bufs, size_t offset) = 0;

  // Largest number of packets one Read may return; the device sizes its batches from it.
  virtual size_t BatchSize() const = 0;
  // The interface's MTU now: it may change while the device runs (`ip link set <dev> mtu N`).
  // Cheap: the device asks on every batch.
  virtual int Mtu() const = 0;
  virtual std::string Name() const = 0;

  // Makes a blocked Read return -1 and later calls fail. Idempotent; thread-safe.
  virtual void Close() = 0;
};

}  // namespace veltrane::wg
