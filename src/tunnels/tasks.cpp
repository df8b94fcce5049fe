#include "tunnels/tasks.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace veltrane::tunnels {
namespace {

struct Task {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct Group {
  std::mutex mu;  // guards tasks
  std::list<Task> tasks;
};

Group& TheGroup() {
  static Group* g = new Group;  // never destroyed: running tasks are abandoned at exit
  return *g;
}

}  // namespace

void StartTask(std::function<void(std::stop_token)> task) {
  Group& g = TheGroup();
  std::lock_guard lk(g.mu);
  // Reap the tasks that have finished.
  for (auto it = g.tasks.begin(); it != g.tasks.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = g.tasks.erase(it);
    } else {
      ++it;
    }
  }
  Task& t = g.tasks.emplace_back();
  t.thread = std::jthread([task = std::move(task), done = t.done](std::stop_token st) {
    task(st);
    done->store(true);
  });
}

void StopTasksForTests() {
  Group& g = TheGroup();
  std::list<Task> tasks;
  {
    std::lock_guard lk(g.mu);
    tasks.swap(g.tasks);
  }
  for (Task& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

}  // namespace veltrane::tunnels
