#include "daemon/hangup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "logging/logger.h"

namespace veltrane::daemon {

namespace {

int g_pipe[2] = {-1, -1};  // written by the handler, read by the reopening task

// Async-signal-safe: write() only. A full pipe already holds a pending reopen.
void onHangup(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

void reopenTask() {
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);  // several signals: one reopen
    if (n > 0) {
      if (logging::ReopenLogFiles()) logging::Infof("Log files reopened on SIGHUP\n");
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void ReopenLogsOnHangup() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    logging::Errorf("SIGHUP: unable to make a pipe: %d\n", errno);
    return;
  }
  ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  std::thread(reopenTask).detach();  // lives as long as the process
  struct sigaction sa {};
  sa.sa_handler = onHangup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace veltrane::daemon
