#include "tunnels/tasks.h"

namespace veltrane::tunnels {

void TaskGroup::Start(std::function<void(std::stop_token)> task) {
  std::lock_guard lk(mu_);
  // Reap the tasks that have finished.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  Task& t = tasks_.emplace_back();
  t.thread = std::jthread([task = std::move(task), done = t.done](std::stop_token st) {
    task(st);
    done->store(true);
  });
}

void TaskGroup::StopAll() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

}  // namespace veltrane::tunnels
