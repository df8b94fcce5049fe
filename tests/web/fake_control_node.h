#pragma once
// A control node for tests: its capture hands out the packets a test queues and refuses a
// second capture while one runs; its bundle is a fixed text.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packettrace/pcap_format.h"
#include "web/control_node.h"

namespace veltrane::web::test {

class FakeControlNode : public ControlNode {
 public:
  std::mutex mu;
  std::vector<std::vector<uint8_t>> queued;  // packets the running capture hands out next
  std::atomic<int> running{0};               // captures alive
  std::atomic<int> started{0};               // captures ever started
  CaptureRequest last;
  std::string bundle = "BUNDLE-BYTES";

  void Queue(std::vector<uint8_t> p) {
    std::lock_guard l(mu);
    queued.push_back(std::move(p));
  }

  class Stream : public CaptureStream {
   public:
    explicit Stream(FakeControlNode& n) : n_(n) {}
    ~Stream() override { n_.running--; }
    std::size_t Peek(std::vector<std::span<const std::uint8_t>>& records, std::size_t max) override {
      std::lock_guard l(n_.mu);
      std::size_t k = 0;
      while (k < max && !n_.queued.empty()) {
        auto& p = n_.queued.front();
        std::string& r = peeked_.emplace_back();
        packettrace::AppendPcapRecord(r, 1700000000, 1, p.data(), static_cast<uint32_t>(p.size()),
                                      static_cast<uint32_t>(p.size()));
        records.emplace_back(reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
        n_.queued.erase(n_.queued.begin());
        ++k;
      }
      return k;
    }
    void Release(std::size_t n) override {
      for (; n > 0 && !peeked_.empty(); --n) peeked_.pop_front();
    }
    std::uint64_t dropped() const override { return 7; }
    std::size_t snapLength() const override { return 2048; }

   private:
    FakeControlNode& n_;
    std::deque<std::string> peeked_;  // records handed out and not released yet
  };

  std::unique_ptr<CaptureStream> StartCapture(const CaptureRequest& r, std::string* refusal) override {
    std::lock_guard l(mu);
    if (running.load() > 0) {
      *refusal = "a capture is already running; only one at a time";
      return nullptr;
    }
    last = r;
    running++;
    started++;
    return std::make_unique<Stream>(*this);
  }
  std::string DebugBundle(bool anonymize) override { return bundle + (anonymize ? "-ANON" : ""); }
};

}  // namespace veltrane::web::test
