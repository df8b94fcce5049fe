#include "wireguard/buffers.h"

#include <algorithm>

namespace veltrane::wg {
namespace {
constexpr size_t kSlabBuffers = 64;  // buffers carved per allocation

// Keeps every buffer 64-byte aligned within its slab.
size_t Rounded(size_t buffer_size) { return (buffer_size + 63) / 64 * 64; }
}  // namespace

BufferPool::BufferPool(size_t buffer_size, size_t max_buffers)
    : buffer_size_(Rounded(buffer_size)), max_buffers_(max_buffers) {}

BufferPool::~BufferPool() = default;

bool BufferPool::GrowLocked() {
  if (carved_ >= max_buffers_) return false;
  const size_t n = std::min(kSlabBuffers, max_buffers_ - carved_);
  const size_t size = buffer_size_.load(std::memory_order_relaxed);
  // Not zero-filled: a page counts towards the resident size only once a packet is written.
  slabs_.push_back(std::make_unique_for_overwrite<uint8_t[]>(n * size));
  slab_buffers_.push_back(n);
  uint8_t* base = slabs_.back().get();
  free_.reserve(free_.size() + n);
  for (size_t i = n; i-- > 0;) free_.push_back(base + i * size);
  carved_ += n;
  return true;
}

void BufferPool::Resize(size_t buffer_size) {
  const size_t size = Rounded(buffer_size);
  std::lock_guard lock(mu_);
  const size_t old = buffer_size_.load(std::memory_order_relaxed);
  if (size == old) return;
  // Every slab of the old size retires, holding the count of its buffers still in use; its free
  // buffers go now. Slabs are few (a cap of a few thousand buffers, 64 to a slab).
  std::vector<Retired> fresh(slabs_.size());
  for (size_t i = 0; i < slabs_.size(); ++i) {
    fresh[i].end = slabs_[i].get() + slab_buffers_[i] * old;
    fresh[i].in_use = slab_buffers_[i];
    fresh[i].memory = std::move(slabs_[i]);
  }
  for (uint8_t* b : free_)
    for (Retired& r : fresh)
      if (b >= r.memory.get() && b < r.end) {
        --r.in_use;
        break;
      }
  carved_ -= free_.size();
  free_.clear();
  slabs_.clear();
  slab_buffers_.clear();
  for (Retired& r : fresh)
    if (r.in_use > 0) retired_.push_back(std::move(r));
  buffer_size_.store(size, std::memory_order_relaxed);
  WakeLocked();  // a waiter may carve buffers of the new size now
}

void BufferPool::ReturnLocked(uint8_t* buf) {
  // Buffers of an earlier size exist only for a short while after a resize.
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if (buf < it->memory.get() || buf >= it->end) continue;
    --carved_;
    if (--it->in_use == 0) retired_.erase(it);
    return;
  }
  free_.push_back(buf);
}

void BufferPool::WakeLocked() {
  if (waiting_ > 0) returned_.notify_all();
}

uint8_t* BufferPool::Get() {
  uint8_t* b = nullptr;
  return GetMany(std::span(&b, 1)) ? b : nullptr;
}

size_t BufferPool::GetMany(std::span<uint8_t*> out, std::chrono::milliseconds wait, size_t* size) {
  std::unique_lock lock(mu_);
  if (free_.empty() && !GrowLocked() && wait.count() > 0) {
    ++waiting_;
    returned_.wait_for(lock, wait, [&] { return !free_.empty() || carved_ < max_buffers_; });
    --waiting_;
  }
  if (size) *size = buffer_size_.load(std::memory_order_relaxed);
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
  if (retired_.empty())
    free_.push_back(buf);
  else
    ReturnLocked(buf);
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
  for (PacketBuf& p : b->packets) {
    if (!p.data) continue;
    if (retired_.empty())
      free_.push_back(p.data);
    else
      ReturnLocked(p.data);
  }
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

size_t BufferPool::retired_slabs() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

}  // namespace veltrane::wg
