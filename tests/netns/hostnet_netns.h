#pragma once
// A network namespace of the test's own ("vt-hn-<pid>-<n>"), entered by the calling thread for
// the life of the object: netlink sockets it opens and child processes it starts live there.
// The thread returns to its namespace at the end and the namespace is deleted, also when the
// test fails or the test process dies: a watcher process deletes it once the test process no
// longer holds the watcher's pipe open.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <boost/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostnet/process.h"

namespace veltrane::testing_support {

class Netns {
 public:
  Netns() {
    static std::atomic<int> counter{0};
    name_ = "vt-hn-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    Must(hostnet::Command{"ip", {"netns", "add", name_}});
    StartWatcher();
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!entered) {
      Cleanup();
      throw std::runtime_error("cannot enter namespace " + name_);
    }
  }
  ~Netns() { Cleanup(); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // "ip -n <ns> args..."; throws when ip fails, so a broken fixture cannot pass as a result.
  std::string Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-n", name_});
    return Must(hostnet::Command{"ip", std::move(args)});
  }
  // "ip -j -n <ns> args..." read as JSON.
  boost::json::value IpJson(std::vector<std::string> args) const {
    args.insert(args.begin(), "-j");
    return boost::json::parse(Ip(std::move(args)));
  }

  static std::string Must(const hostnet::Command& cmd) {
    const hostnet::RunResult r = hostnet::RunCommand(cmd);
    if (r.err) throw std::runtime_error(cmd.text() + ": " + r.err.text());
    return r.output;
  }

 private:
  // Forks a process that waits for the end of its pipe and then deletes the namespace. It
  // leaves the test's process group, so that a kill of the test does not take it along.
  void StartWatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const char* name = name_.c_str();
    watcher_ = ::fork();
    if (watcher_ == 0) {
      ::setsid();
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::execlp("ip", "ip", "netns", "del", name, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    if (watcher_ > 0) {
      watch_fd_ = fds[1];
    } else {
      ::close(fds[1]);
    }
  }

  void Cleanup() {
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
      home_ = -1;
    }
    if (watcher_ > 0) {
      ::close(watch_fd_);  // the watcher deletes the namespace now
      ::waitpid(watcher_, nullptr, 0);
      watcher_ = -1;
    } else {
      hostnet::RunCommand(hostnet::Command{"ip", {"netns", "del", name_}});
    }
  }

  std::string name_;
  int home_ = -1;
  pid_t watcher_ = -1;
  int watch_fd_ = -1;
};

}  // namespace veltrane::testing_support
