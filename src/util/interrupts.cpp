#include "util/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

namespace veltrane::interrupts {
namespace {

// The current receiver, packed in one word so that the handler reads it at once:
// bits 0-31 the descriptor + 1 (0: none), bit 32 SIGINT, bit 33 SIGTERM, bit 34 once.
std::atomic<std::uint64_t> g_receiver{0};
std::mutex g_route_mu;  // serialises Route/Unroute (the handler only reads)
// Handlers between reading the receiver and their write. Unroute waits for none to be left, so
// a handler never writes to a descriptor its owner has closed (or a new file that reuses its
// number).
std::atomic<int> g_in_handler{0};

constexpr std::uint64_t kInt = 1ull << 32, kTerm = 1ull << 33, kOnce = 1ull << 34;

void SetDefault(int signo) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signo, &sa, nullptr);
}

// Async-signal-safe: atomics, write(), sigaction() and raise() only.
void OnSignal(int signo) {
  const int saved = errno;
  g_in_handler.fetch_add(1);
  const std::uint64_t r = g_receiver.load();
  const int fd = static_cast<int>(r & 0xffffffffu) - 1;
  const bool takes = fd >= 0 && ((signo == SIGINT && (r & kInt)) || (signo == SIGTERM && (r & kTerm)));
  if (!takes) {
    g_in_handler.fetch_sub(1);
    SetDefault(signo);
    ::raise(signo);  // delivered once the handler returns
    errno = saved;
    return;
  }
  if (r & kOnce) {
    std::uint64_t expected = r;
    g_receiver.compare_exchange_strong(expected, 0);
    SetDefault(SIGINT);
    SetDefault(SIGTERM);
  }
  const std::uint64_t v = static_cast<std::uint64_t>(signo);
  [[maybe_unused]] ssize_t n = ::write(fd, &v, sizeof v);
  g_in_handler.fetch_sub(1);
  errno = saved;
}

}  // namespace

void Route(const Receiver& r) {
  std::lock_guard lk(g_route_mu);
  std::uint64_t packed = static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.fd + 1));
  if (r.takesInterrupt) packed |= kInt;
  if (r.takesTerminate) packed |= kTerm;
  if (r.once) packed |= kOnce;
  g_receiver.store(r.fd >= 0 ? packed : 0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void Unroute(int fd) {
  std::lock_guard lk(g_route_mu);
  const std::uint64_t r = g_receiver.load();
  if (r != 0 && static_cast<int>(r & 0xffffffffu) - 1 == fd) g_receiver.store(0);
  // A handler on another thread may have read the receiver just before; it is a write away from
  // done. (A handler on this thread has finished before this line runs.) This also covers a
  // receiver that a later Route replaced while such a handler was running.
  while (g_in_handler.load() != 0) std::this_thread::yield();
}

}  // namespace veltrane::interrupts
