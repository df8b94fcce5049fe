#pragma once
// Batched TUN reads: an io_uring whose one io_uring_enter issues several non-blocking reads of
// the TUN descriptor, so a burst of datagrams (one packet each, as applications send them)
// costs one system call per batch instead of one read per packet.
//
// The reads carry RWF_NOWAIT: each runs inline during the enter, in submission order, and one
// that finds the queue empty completes at once with EAGAIN instead of waiting. Nothing is left
// in flight between calls and the completions arrive in the order the packets left the queue,
// so the order of every flow is the TUN's own.
//
// Probe and fall back: Open returns null when the kernel (or a seccomp policy) refuses
// io_uring; Fill reports kRefused once the kernel refuses the batched read at run time (the
// enter fails, or a read completes with an error a plain read would not give), and the caller
// then reads one packet per system call for good.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace veltrane::wg {

class TunReadRing {
 public:
  // The io_uring_enter system call; replaceable so a test can make the kernel refuse it.
  using EnterFn = int (*)(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags);
  static int SysEnter(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags);

  static constexpr int kRefused = -1;

  // A ring for up to depth reads of buf_size bytes each from fd (non-blocking). Null, with the
  // reason in *why, when io_uring is not available here.
  static std::unique_ptr<TunReadRing> Open(int fd, size_t depth, size_t buf_size,
                                           std::string* why, EnterFn enter = SysEnter);
  ~TunReadRing();
  TunReadRing(const TunReadRing&) = delete;
  TunReadRing& operator=(const TunReadRing&) = delete;

  // Reads up to want (at most depth) packets in one system call. Returns how many came (0: the
  // queue was empty), or kRefused (then and on every later call; packets that came in the
  // refused call itself are returned first). A read the interface fails (it is gone) ends the batch and
  // is reported by *err (the errno), as a plain read would report it.
  int Fill(size_t want, int* err);
  // Packet i of the last Fill.
  std::span<uint8_t> Packet(size_t i) const {
    return {bufs_.get() + slot_[i] * buf_size_, len_[i]};
  }
  size_t depth() const { return depth_; }

 private:
  TunReadRing(int ring_fd, int fd, size_t depth, size_t buf_size, EnterFn enter);
  bool Map(const void* params, std::string* why);

  const int ring_fd_;
  const int fd_;
  const size_t depth_;
  const size_t buf_size_;
  const EnterFn enter_;
  bool refused_ = false;  // for good: every later Fill reports it
  std::unique_ptr<uint8_t[]> bufs_;  // depth_ buffers of buf_size_
  std::vector<size_t> slot_, len_;   // per packet of the last Fill: its buffer and length
  // The rings, mapped from the kernel.
  void* sq_map_ = nullptr;
  size_t sq_map_len_ = 0;
  void* cq_map_ = nullptr;
  size_t cq_map_len_ = 0;
  void* sqe_map_ = nullptr;
  size_t sqe_map_len_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  void* cqes_ = nullptr;
};

}  // namespace veltrane::wg
