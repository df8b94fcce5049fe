#pragma once
// The one task that talks to directories for the broker, so that a slow directory delays only
// other broker requests and never the task that reads controller messages.
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "util/chan.h"

namespace veltrane::broker {

class BrokerWorker {
 public:
  using Job = std::function<void()>;
  explicit BrokerWorker(std::size_t capacity);
  // Waits for the job in progress (bounded by the directory time limits); queued jobs are dropped.
  ~BrokerWorker();
  BrokerWorker(const BrokerWorker&) = delete;
  BrokerWorker& operator=(const BrokerWorker&) = delete;

  // Queues a job without waiting; false when the queue is full.
  bool TrySubmit(Job job);

 private:
  void run();

  Chan<Job> jobs_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace veltrane::broker
