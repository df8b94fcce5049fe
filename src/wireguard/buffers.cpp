#include "wireguard/buffers.h"

namespace veltrane::wg {

BufferPool::BufferPool(size_t buffer_size, size_t max_buffers)
    : buffer_size_(buffer_size), max_buffers_(max_buffers) {}

BufferPool::~BufferPool() = default;

uint8_t* BufferPool::Get() {
  std::lock_guard lock(mu_);
  if (!free_.empty()) {
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
  }
  if (storage_.size() >= max_buffers_) return nullptr;
  storage_.push_back(std::make_unique<uint8_t[]>(buffer_size_));
  free_.reserve(storage_.size());
  return storage_.back().get();
}

void BufferPool::Put(uint8_t* buf) {
  if (!buf) return;
  std::lock_guard lock(mu_);
  free_.push_back(buf);
}

Batch* BufferPool::GetBatch() {
  std::lock_guard lock(mu_);
  if (!free_batches_.empty()) {
    Batch* b = free_batches_.back();
    free_batches_.pop_back();
    return b;
  }
  batch_storage_.push_back(std::make_unique<Batch>());
  free_batches_.reserve(batch_storage_.size());
  return batch_storage_.back().get();
}

void BufferPool::PutBatch(Batch* b) {
  if (!b) return;
  std::lock_guard lock(mu_);
  for (PacketBuf& p : b->packets)
    if (p.data) free_.push_back(p.data);
  b->packets.clear();  // keeps its capacity
  b->peer.reset();
  b->keypair.reset();
  b->done.store(false, std::memory_order_relaxed);
  free_batches_.push_back(b);
}

size_t BufferPool::allocated() const {
  std::lock_guard lock(mu_);
  return storage_.size();
}

}  // namespace veltrane::wg
