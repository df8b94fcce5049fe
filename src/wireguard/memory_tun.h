#pragma once
// An in-memory Tun for tests: the test injects packets as if the host sent them into the
// tunnel and collects the packets the device delivers. A packet too long for its buffer is kept
// back once, as the Linux TUN does (tun.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "wireguard/tun.h"

namespace veltrane::wg {

class MemoryTun final : public Tun {
 public:
  explicit MemoryTun(int mtu = 1420, std::string name = "memtun", size_t batch = 32);

  // A packet from the host into the tunnel. Thread-safe.
  void Inject(std::vector<uint8_t> packet);
  // The next packet the device delivered to the host, waiting up to timeout. Thread-safe.
  std::optional<std::vector<uint8_t>> Take(std::chrono::milliseconds timeout);
  size_t PendingDelivered() const;
  // Injected packets the device has not read yet.
  size_t PendingInjected() const;

  int Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  Status Write(std::span<std::span<uint8_t>> bufs, size_t offset) override;
  size_t BatchSize() const override { return batch_; }
  int Mtu() const override { return mtu_.load(); }
  // As `ip link set <dev> mtu N` does; the device sees it on its next batch.
  void SetMtu(int mtu) { mtu_.store(mtu); }
  std::string Name() const override { return name_; }
  void Close() override;

 private:
  std::atomic<int> mtu_;
  const std::string name_;
  const size_t batch_;
  mutable std::mutex mu_;  // guards the queues and closed_
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> to_device_, from_device_;
  bool closed_ = false;
  bool kept_back_ = false;  // the first packet was too long for the last call's buffer
};

}  // namespace veltrane::wg
