/*
 * Runs one call at a time on a worker thread; callers arriving meanwhile wait for that same call.
 */
#include "web/bounded_call.h"

namespace veltrane::web {

BoundedCall::~BoundedCall() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    // Moved out so that the join happens without mu_, which the worker needs to finish.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

bool BoundedCall::Run() {
  std::unique_lock lk(mu_);
  if (!running_) {
    if (thread_.joinable()) thread_.join();  // the earlier call has returned; its thread is ending
    running_ = true;
    thread_ = std::thread([this] {
      call_();
      std::lock_guard g(mu_);
      running_ = false;
      done_.notify_all();
    });
  }
  return done_.wait_for(lk, limit_, [this] { return !running_; });
}

}  // namespace veltrane::web
