#pragma once
// Runs a call that may block (a hand-over to the controller connection) on a thread of its own
// and waits for it only so long, so that an HTTP request never waits for ever.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace veltrane::web {

class BoundedCall {
 public:
  BoundedCall(std::function<void()> call, std::chrono::milliseconds limit) : call_(std::move(call)), limit_(limit) {}
  // Waits for a call still running: the callee must not block for ever.
  ~BoundedCall();
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // Starts the call unless one is still running (then joins that one), and waits up to the
  // limit. True when the call has returned by then.
  bool Run();

 private:
  std::function<void()> call_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;  // guards running_ and thread_
  std::condition_variable done_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace veltrane::web
