/*
 * Reads a descriptor in batches through an io_uring, so that many packets cost one system call.
 * Open sets up the ring and maps the memory it shares with the kernel. Each Fill then queues
 * non-waiting reads, submits them together and collects their completions, noting in slot_ and
 * len_ which buffers hold data and how much. Buffers are reused from the first one on, so a batch
 * must be consumed before the next Fill. Once the kernel refuses such reads, the refusal sticks
 * and later calls return kRefused at once.
 */
#include "wireguard/tun_read_ring.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veltrane::wg {
namespace {

template <class T>
T* At(void* base, size_t offset) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}

void* MapRing(int ring_fd, size_t len, off_t what) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_fd, what);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

int TunReadRing::SysEnter(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return static_cast<int>(
      ::syscall(__NR_io_uring_enter, ring_fd, to_submit, min_complete, flags, nullptr, 0));
}

std::unique_ptr<TunReadRing> TunReadRing::Open(int fd, size_t depth, size_t buf_size,
                                               std::string* why, EnterFn enter) {
  io_uring_params p{};
  const int ring_fd = static_cast<int>(::syscall(__NR_io_uring_setup, static_cast<unsigned>(depth), &p));
  if (ring_fd < 0) {
    *why = std::string("io_uring_setup: ") + std::strerror(errno);
    return nullptr;
  }
  // The object owns ring_fd from here on, so a failed Map releases it through the destructor; fd
  // is only borrowed and never closed here. The kernel rounds the entry count up to a power of
  // two: a depth of 100 gives 128 entries, and depth_ stays 100.
  std::unique_ptr<TunReadRing> r(new TunReadRing(ring_fd, fd, std::min<size_t>(depth, p.sq_entries), buf_size, enter));
  if (!r->Map(&p, why)) return nullptr;
  return r;
}

TunReadRing::TunReadRing(int ring_fd, int fd, size_t depth, size_t buf_size, EnterFn enter)
    : ring_fd_(ring_fd),
      fd_(fd),
      depth_(depth),
      buf_size_(buf_size),
      enter_(enter),
      bufs_(new uint8_t[depth * buf_size]),
      slot_(depth),
      len_(depth) {}

bool TunReadRing::Map(const void* params, std::string* why) {
  const auto& p = *static_cast<const io_uring_params*>(params);
  sq_map_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  cq_map_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  // One mapping then serves both rings, so it must be as long as the larger of them.
  if (single) sq_map_len_ = cq_map_len_ = std::max(sq_map_len_, cq_map_len_);
  sq_map_ = MapRing(ring_fd_, sq_map_len_, IORING_OFF_SQ_RING);
  if (sq_map_ && single) {
    cq_map_ = sq_map_;
  } else if (sq_map_) {
    cq_map_ = MapRing(ring_fd_, cq_map_len_, IORING_OFF_CQ_RING);
  }
  sqe_map_len_ = p.sq_entries * sizeof(io_uring_sqe);
  if (cq_map_) sqe_map_ = MapRing(ring_fd_, sqe_map_len_, IORING_OFF_SQES);
  if (!sqe_map_) {
    *why = std::string("io_uring mmap: ") + std::strerror(errno);
    return false;
  }
  sq_head_ = At<unsigned>(sq_map_, p.sq_off.head);
  sq_tail_ = At<unsigned>(sq_map_, p.sq_off.tail);
  sq_mask_ = *At<unsigned>(sq_map_, p.sq_off.ring_mask);
  sq_array_ = At<unsigned>(sq_map_, p.sq_off.array);
  cq_head_ = At<unsigned>(cq_map_, p.cq_off.head);
  cq_tail_ = At<unsigned>(cq_map_, p.cq_off.tail);
  cq_mask_ = *At<unsigned>(cq_map_, p.cq_off.ring_mask);
  cqes_ = At<void>(cq_map_, p.cq_off.cqes);
  return true;
}

TunReadRing::~TunReadRing() {
  if (sqe_map_) ::munmap(sqe_map_, sqe_map_len_);
  // With a single mapping both pointers are equal, and it must be unmapped only once.
  if (cq_map_ && cq_map_ != sq_map_) ::munmap(cq_map_, cq_map_len_);
  if (sq_map_) ::munmap(sq_map_, sq_map_len_);
  ::close(ring_fd_);
}

int TunReadRing::Fill(size_t want, int* err) {
  *err = 0;
  if (refused_) return kRefused;
  want = std::min(want, depth_);
  if (want == 0) return 0;
  auto* sqes = static_cast<io_uring_sqe*>(sqe_map_);
  unsigned tail = *sq_tail_;  // only this thread writes the tail
  for (size_t i = 0; i < want; ++i) {
    // The tail counts on without being reset, and the mask turns it into a position: with 128
    // entries, tail 130 lands on entry 2.
    const unsigned idx = tail & sq_mask_;
    io_uring_sqe& s = sqes[idx];
    std::memset(&s, 0, sizeof s);
    s.opcode = IORING_OP_READ;
    s.fd = fd_;
    s.addr = reinterpret_cast<uint64_t>(bufs_.get() + i * buf_size_);
    s.len = static_cast<uint32_t>(buf_size_);
    s.off = ~uint64_t{0};  // the descriptor's own position; a TUN has none
    // An empty queue completes the read with EAGAIN instead of leaving it pending.
    s.rw_flags = RWF_NOWAIT;
    // Comes back in the completion and tells which buffer was filled.
    s.user_data = i;
    sq_array_[idx] = idx;
    ++tail;
  }
  // The release order makes the entries visible to the kernel before the tail that announces them.
  __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);
  int submitted;
  do {
    submitted = enter_(ring_fd_, static_cast<unsigned>(want), 0, 0);
  } while (submitted < 0 && errno == EINTR);
  // Everything submitted ran inline and has completed; what was not submitted means the kernel
  // no longer takes this ring's requests.
  bool refused = submitted != static_cast<int>(want);
  unsigned head = *cq_head_;
  const unsigned ctail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
  auto* cqes = static_cast<io_uring_cqe*>(cqes_);
  int n = 0;
  for (; head != ctail; ++head) {
    const io_uring_cqe& c = cqes[head & cq_mask_];
    if (c.res >= 0) {
      if (c.res == 0 || *err) continue;
      // Results are packed: if reads 0 and 2 bring 60 and 1400 bytes and read 1 finds nothing,
      // slot_ starts 0, 2 and len_ 60, 1400, and n is 2.
      slot_[n] = static_cast<size_t>(c.user_data);
      len_[n] = static_cast<size_t>(c.res);
      ++n;
      continue;
    }
    const int e = -c.res;
    if (e == EAGAIN || e == EINTR) continue;
    // Errors a plain read gives too mean the interface is gone; any other is a refusal of the
    // batched read itself (no RWF_NOWAIT for this descriptor, no such operation).
    if (e == EOPNOTSUPP || e == EINVAL || e == ENOSYS || e == EPERM || e == EFAULT)
      refused = true;
    else if (!*err)
      *err = e;
  }
  __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
  refused_ = refused;
  // Packets that arrived along with a refusal are delivered first; the next call reports it.
  return refused && n == 0 ? kRefused : n;
}

}  // namespace veltrane::wg
