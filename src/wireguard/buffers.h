#pragma once
// Packet buffers and batches. Buffers are fixed-size and recycled through a free list that
// grows on demand up to a cap, so an idle device holds little memory and a busy one allocates
// nothing per packet. A batch is a run of packets of one peer and one keypair: the unit of
// work of the crypto workers and of the in-order stages.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
  std::vector<PacketBuf> packets;
  std::atomic<bool> done{false};
};

class BufferPool {
 public:
  BufferPool(size_t buffer_size, size_t max_buffers);
  ~BufferPool();
  size_t buffer_size() const { return buffer_size_; }
  // A free buffer, or nullptr when max_buffers are all in use.
  uint8_t* Get();
  void Put(uint8_t* buf);
  Batch* GetBatch();
  // Returns the batch's buffers too.
  void PutBatch(Batch* b);
  size_t allocated() const;

 private:
  const size_t buffer_size_;
  const size_t max_buffers_;
  mutable std::mutex mu_;  // guards the lists below
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  std::vector<uint8_t*> free_;
  std::vector<std::unique_ptr<Batch>> batch_storage_;
  std::vector<Batch*> free_batches_;
};

}  // namespace veltrane::wg
