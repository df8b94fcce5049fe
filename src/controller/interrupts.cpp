#include "controller/interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace veltrane::controller {

namespace {

int g_pipe[2] = {-1, -1};              // written by the handler, read by the relay thread
std::atomic<Chan<int>*> g_target{nullptr};
std::once_flag g_once;

void restoreDefaults() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Async-signal-safe: write() and sigaction() only.
void onSignal(int signo) {
  const int saved = errno;
  restoreDefaults();
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &b, 1);
  errno = saved;
}

void relay() {
  for (;;) {
    unsigned char b;
    ssize_t n = read(g_pipe[0], &b, 1);
    if (n == 1) {
      if (Chan<int>* t = g_target.load()) t->try_send(b);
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
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace veltrane::controller
