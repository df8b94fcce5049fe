#include "wireguard/memory_tun.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veltrane::wg {

MemoryTun::MemoryTun(int mtu, std::string name, size_t batch)
    : mtu_(mtu), name_(std::move(name)), batch_(batch) {}

void MemoryTun::Inject(std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  to_device_.push_back(std::move(packet));
  cv_.notify_all();
}

std::optional<std::vector<uint8_t>> MemoryTun::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !from_device_.empty(); })) return std::nullopt;
  auto p = std::move(from_device_.front());
  from_device_.pop_front();
  return p;
}

size_t MemoryTun::PendingInjected() const {
  std::lock_guard lock(mu_);
  return to_device_.size();
}

size_t MemoryTun::PendingDelivered() const {
  std::lock_guard lock(mu_);
  return from_device_.size();
}

int MemoryTun::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !to_device_.empty(); });
  if (closed_) return -1;
  int n = 0;
  while (n < static_cast<int>(bufs.size()) && !to_device_.empty()) {
    const size_t room = bufs[n].size() - offset;
    if (to_device_.front().size() > room) {
      if (n > 0) break;  // first in the next call
      if (!kept_back_) {
        kept_back_ = true;
        sizes[0] = to_device_.front().size();
        return 0;
      }
    }
    kept_back_ = false;
    std::vector<uint8_t> p = std::move(to_device_.front());
    to_device_.pop_front();
    // Too long for the buffer again: cut, with its whole length reported.
    std::memcpy(bufs[n].data() + offset, p.data(), std::min(p.size(), room));
    sizes[n] = p.size();
    ++n;
  }
  return n;
}

Status MemoryTun::Write(std::span<std::span<uint8_t>> bufs, size_t offset) {
  std::lock_guard lock(mu_);
  if (closed_) return Status::Fail(EBADF, "tun closed");
  for (auto b : bufs) from_device_.emplace_back(b.begin() + offset, b.end());
  cv_.notify_all();
  return Status::Ok();
}

void MemoryTun::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace veltrane::wg
