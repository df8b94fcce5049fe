#include "controller/interrupts.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "util/interrupts.h"

namespace veltrane::controller {

namespace {

int g_pipe[2] = {-1, -1};  // written by the process's signal handler, read by the relay thread
std::atomic<Chan<int>*> g_target{nullptr};
std::once_flag g_once;

void relay() {
  for (;;) {
    std::uint64_t signo = 0;
    ssize_t n = read(g_pipe[0], &signo, sizeof signo);
    if (n == sizeof signo) {
      if (Chan<int>* t = g_target.load()) t->try_send(static_cast<int>(signo));
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void InstallInterruptRelay(Chan<int>& interrupts) {
  std::call_once(g_once, [] {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread(relay).detach();  // lives as long as the process
  });
  g_target.store(&interrupts);
  // The controller loop takes over both signals from whoever had them (the embedded device).
  interrupts::Route({.fd = g_pipe[1], .takesInterrupt = true, .takesTerminate = true, .once = true});
}

}  // namespace veltrane::controller
