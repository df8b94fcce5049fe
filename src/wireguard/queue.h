#pragma once
// Queues of the device's data path.
//
// Ring: a circular buffer that allocates only when it has to grow past its capacity, so a
// ring reserved at set-up moves packets without touching the allocator.
//
// WorkQueue: a bounded multi-producer multi-consumer queue for the device's work hand-offs
// (batches to the crypto workers, handshake messages to the handshake thread). It is fed one
// batch at a time, and a producer wakes a consumer only when one is asleep, outside the lock,
// so a busy pipeline makes no futex calls and a woken consumer does not run straight into the
// producer's lock. Close wakes every waiter.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane::wg {

template <class T>
class Ring {
 public:
  Ring() = default;
  explicit Ring(size_t capacity) { reserve(capacity); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return slots_.size(); }

  // Makes room for capacity items in all; never shrinks.
  void reserve(size_t capacity) {
    if (capacity <= slots_.size()) return;
    std::vector<T> grown(capacity);
    for (size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  void push_back(T v) {
    if (size_ == slots_.size()) reserve(slots_.empty() ? 16 : 2 * slots_.size());
    slots_[(head_ + size_) % slots_.size()] = std::move(v);
    ++size_;
  }
  T& front() { return slots_[head_]; }
  T pop_front() {
    T v = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return v;
  }
  T& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  void clear() {
    while (size_) pop_front();
  }

 private:
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : capacity_(capacity), items_(capacity) {}

  // Waits for room; false once closed.
  bool Push(T v) {
    std::unique_lock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      ++pushers_waiting_;
      not_full_.wait(lock);
      --pushers_waiting_;
    }
    if (closed_) return false;
    return Append(lock, std::move(v));
  }
  // Never waits; false when full or closed.
  bool TryPush(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return Append(lock, std::move(v));
  }
  // Waits for an item; nullopt once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    while (!closed_ && items_.empty()) {
      ++poppers_waiting_;
      not_empty_.wait(lock);
      --poppers_waiting_;
    }
    if (items_.empty()) return std::nullopt;
    T v = items_.pop_front();
    const bool wake = pushers_waiting_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return v;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  bool Append(std::unique_lock<std::mutex>& lock, T v) {
    items_.push_back(std::move(v));
    const bool wake = poppers_waiting_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable not_empty_, not_full_;
  Ring<T> items_;
  int poppers_waiting_ = 0;
  int pushers_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace veltrane::wg
