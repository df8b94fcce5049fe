#include "wgctrl_netns_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace veltrane::wgctrl::testing {
namespace {

std::atomic<int> g_counter{0};

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> v;
  for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// Waits for pid up to timeout; false when it is still running.
bool WaitFor(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string SocketPath(const std::string& dev) { return "/var/run/wireguard/" + dev + ".sock"; }

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv) {
  RunResult r;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
  std::vector<char*> args = Argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

WgGoNamespace::WgGoNamespace() {
  ns_ = "wgcns" + std::to_string(::getpid()) + "n" + std::to_string(g_counter++);
  ok_ = RunProgram({"ip", "netns", "add", ns_}).status == 0;
}

WgGoNamespace::~WgGoNamespace() {
  for (const Dev& d : devs_) {
    ::kill(d.pid, SIGTERM);
    int status = 0;
    if (!WaitFor(d.pid, std::chrono::seconds(5), &status)) {
      ::kill(d.pid, SIGKILL);
      ::waitpid(d.pid, &status, 0);
    }
    ::unlink(SocketPath(d.name).c_str());
  }
  if (ok_) RunProgram({"ip", "netns", "del", ns_});
}

std::string WgGoNamespace::StartDevice(bool up) {
  if (!ok_) return "";
  std::string dev = "wgc" + std::to_string(::getpid()) + "d" + std::to_string(g_counter++);
  if (dev.size() > 15) return "";
  std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "wireguard-go", "-f", dev};
  std::vector<char*> args = Argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return "";
  devs_.push_back({dev, pid});  // `ip netns exec` execs the program in place: same pid

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat st;
  while (::stat(SocketPath(dev).c_str(), &st) != 0) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (up) {
    if (RunProgram({"ip", "-n", ns_, "link", "set", "lo", "up"}).status != 0 ||
        RunProgram({"ip", "-n", ns_, "link", "set", dev, "up"}).status != 0) {
      return "";
    }
  }
  return dev;
}

}  // namespace veltrane::wgctrl::testing
