#pragma once
// The module's background tasks (stale-peer cleaner, controller-peer wait, probes of the
// controller peer) as one group owned by the module's object. The daemon's object lives as
// long as the process, whose end abandons whatever still runs; a test's object stops and joins
// its tasks when it goes.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace veltrane::tunnels {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { StopAll(); }

  // Runs task on a new thread of the group; the task should return soon after stop is requested.
  void Start(std::function<void(std::stop_token)> task);
  // Requests stop of every task and waits for all of them.
  void StopAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace veltrane::tunnels
