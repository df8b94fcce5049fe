#pragma once
// Packet buffers and batches. Buffers are all of one size at a time, carved from slabs that are
// allocated on demand up to a cap and then recycled through a free list, so an idle device holds
// little memory and a busy one allocates nothing per packet. The hot paths take and return
// buffers a batch at a time (one lock per batch). A batch is a run of packets of one peer and one
// keypair: the unit of work of the crypto workers and of the in-order stages.
//
// The size changes when the interface's MTU does (Resize): later buffers have the new size; free
// buffers of the old size are released at once, those in use when they come back, and a slab of
// the old size is freed with its last buffer. The cap counts buffers of every size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/keypair.h"
#include "wireguard/netaddr.h"

namespace veltrane::wg {

class Peer;

// The largest IP packet (its length field), and the least every device carries: a peer with the
// common Ethernet-sized MTU is understood whatever the interface's MTU.
inline constexpr size_t kMaxIpPacket = 65535;
inline constexpr size_t kMinCarried = 1500;

// The largest plaintext packet carried at an interface MTU.
inline size_t CarriedForMtu(int mtu) {
  return std::clamp<size_t>(static_cast<size_t>(std::max(mtu, 0)), kMinCarried, kMaxIpPacket);
}
// A buffer for a transport message of up to `plaintext` bytes: the header, the plaintext padded
// to its multiple (16), and the tag.
inline size_t BufferSizeFor(size_t plaintext) {
  return kTransportHeaderSize + (plaintext + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple +
         kAeadTagSize;
}
// The plaintext a buffer of `size` bytes takes with its padding, header and tag.
inline size_t PlaintextRoom(size_t size) {
  if (size < kTransportOverhead) return 0;
  return (size - kTransportOverhead) / kPaddingMultiple * kPaddingMultiple;
}

struct PacketBuf {
  uint8_t* data = nullptr;  // a pool buffer (of the pool's size when it was taken)
  size_t size = 0;          // outbound: plaintext length at kTransportHeaderSize; inbound: datagram
  uint64_t counter = 0;
  Endpoint source;
  bool ok = false;
};

struct Batch {
  bool outbound = true;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  std::vector<PacketBuf> packets;  // keeps its capacity from use to use
  std::atomic<bool> done{false};
};

class BufferPool {
 public:
  BufferPool(size_t buffer_size, size_t max_buffers);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The size of the buffers handed out now.
  size_t buffer_size() const { return buffer_size_.load(std::memory_order_relaxed); }
  size_t max_buffers() const { return max_buffers_; }
  // Hands out buffers of at least buffer_size bytes (rounded up as in the constructor) from now
  // on. Thread-safe.
  void Resize(size_t buffer_size);

  // A free buffer, or nullptr when max_buffers are all in use.
  uint8_t* Get();
  // Stores up to out.size() free buffers in out and returns how many, and their size in *size
  // when given. When none is free it waits up to `wait` for one to come back.
  size_t GetMany(std::span<uint8_t*> out, std::chrono::milliseconds wait = {},
                 size_t* size = nullptr);
  void Put(uint8_t* buf);
  Batch* GetBatch();
  // Returns the batch's buffers too.
  void PutBatch(Batch* b);
  // Buffers that exist now (in use or free), of every size.
  size_t allocated() const;
  // Slabs of an earlier size still held by buffers in use.
  size_t retired_slabs() const;

 private:
  // A slab of an earlier size, kept until its buffers in use have all come back.
  struct Retired {
    std::unique_ptr<uint8_t[]> memory;
    const uint8_t* end = nullptr;
    size_t in_use = 0;
  };
  bool GrowLocked();
  void WakeLocked();
  void ReturnLocked(uint8_t* buf);

  std::atomic<size_t> buffer_size_;  // written under mu_
  const size_t max_buffers_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable returned_;  // a buffer came back while someone waited
  int waiting_ = 0;
  size_t carved_ = 0;  // buffers that exist, of every size
  std::vector<std::unique_ptr<uint8_t[]>> slabs_;  // of the current size
  std::vector<size_t> slab_buffers_;               // how many buffers each slab holds
  std::vector<Retired> retired_;
  std::vector<uint8_t*> free_;  // of the current size only
  std::vector<std::unique_ptr<Batch>> batch_storage_;
  std::vector<Batch*> free_batches_;
};

}  // namespace veltrane::wg
