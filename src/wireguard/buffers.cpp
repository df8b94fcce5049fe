#include "wireguard/buffers.h"

#include <algorithm>

namespace veltrane::wg {
namespace {
constexpr size_t kSlabBuffers = 64;  // buffers carved per allocation
}  // namespace

BufferPool::BufferPool(size_t buffer_size, size_t max_buffers)
    // Keep every buffer 64-byte aligned within its slab.
    : buffer_size_((buffer_size + 63) / 64 * 64), max_buffers_(max_buffers) {}

BufferPool::~BufferPool() = default;

bool BufferPool::GrowLocked() {
  if (carved_ >= max_buffers_) return false;
  const size_t n = std::min(kSlabBuffers, max_buffers_ - carved_);
  // Not zero-filled: a page counts towards the resident size only once a packet is written.
  slabs_.push_back(std::make_unique_for_overwrite<uint8_t[]>(n * buffer_size_));
  uint8_t* base = slabs_.back().get();
  free_.reserve(carved_ + n);
  for (size_t i = n; i-- > 0;) free_.push_back(base + i * buffer_size_);
  carved_ += n;
  return true;
}

void BufferPool::WakeLocked() {
  if (waiting_ > 0) returned_.notify_all();
}

uint8_t* BufferPool::Get() {
  uint8_t* b = nullptr;
  return GetMany(std::span(&b, 1)) ? b : nullptr;
}

size_t BufferPool::GetMany(std::span<uint8_t*> out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (free_.empty() && !GrowLocked() && wait.count() > 0) {
    ++waiting_;
    returned_.wait_for(lock, wait, [&] { return !free_.empty(); });
    --waiting_;
  }
  size_t n = 0;
  while (n < out.size()) {
    if (free_.empty() && !GrowLocked()) break;
    out[n++] = free_.back();
    free_.pop_back();
  }
  return n;
}

void BufferPool::Put(uint8_t* buf) {
  if (!buf) return;
  std::lock_guard lock(mu_);
  free_.push_back(buf);
  WakeLocked();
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
  WakeLocked();
}

size_t BufferPool::allocated() const {
  std::lock_guard lock(mu_);
  return carved_;
}

}  // namespace veltrane::wg
