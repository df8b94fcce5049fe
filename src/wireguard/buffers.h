#pragma once
// Packet buffers and batches. Buffers are fixed-size, carved from slabs that are allocated on
// demand up to a cap and then recycled through a free list, so an idle device holds little
// memory and a busy one allocates nothing per packet. The hot paths take and return buffers a
// batch at a time (one lock per batch). A batch is a run of packets of one peer and one keypair:
// the unit of work of the crypto workers and of the in-order stages.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wireguard/keypair.h"
#include "wireguard/netaddr.h"

namespace veltrane::wg {

class Peer;

struct PacketBuf {
  uint8_t* data = nullptr;  // a pool buffer of BufferPool::buffer_size() bytes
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

  size_t buffer_size() const { return buffer_size_; }
  size_t max_buffers() const { return max_buffers_; }

  // A free buffer, or nullptr when max_buffers are all in use.
  uint8_t* Get();
  // Stores up to out.size() free buffers in out and returns how many. When none is free it
  // waits up to `wait` for one to come back.
  size_t GetMany(std::span<uint8_t*> out, std::chrono::milliseconds wait = {});
  void Put(uint8_t* buf);
  Batch* GetBatch();
  // Returns the batch's buffers too.
  void PutBatch(Batch* b);
  // Buffers carved so far (in use or free).
  size_t allocated() const;

 private:
  bool GrowLocked();
  void WakeLocked();

  const size_t buffer_size_;
  const size_t max_buffers_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable returned_;  // a buffer came back while someone waited
  int waiting_ = 0;
  size_t carved_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> slabs_;
  std::vector<uint8_t*> free_;
  std::vector<std::unique_ptr<Batch>> batch_storage_;
  std::vector<Batch*> free_batches_;
};

}  // namespace veltrane::wg
