#pragma once
// What a device is built with (clock, protocol limits, sizes of its queues and pools, trace and
// log seams) and the counters it keeps of what it refused.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "wireguard/clock.h"
#include "wireguard/constants.h"
#include "wireguard/trace_hooks.h"

namespace veltrane::wg {

enum class LogLevel { kError = 1, kInfo = 2, kDebug = 3 };

inline constexpr int kAutoCryptoWorkers = -1;

struct DeviceOptions {
  const Clock* clock = &SystemClock::Instance();
  ProtocolLimits limits;
  // Threads that seal and open batches beside the reading threads. 0: none, the threads that
  // read the TUN and the sockets seal and open what they read. kAutoCryptoWorkers: one per
  // processor this process may run on, or none where that is two or fewer: there a hand-off
  // wakes a thread on a core that other work needs, and costs more than it gains (measured on
  // two cores: TCP and small datagrams carried 15-45% more without workers).
  int crypto_workers = kAutoCryptoWorkers;
  bool run_timer_thread = true;   // false: the owner calls RunTimers() (tests with a ManualClock)
  // Largest plaintext packet, fixed; 0: it follows the TUN's MTU at run time, at least 1500 so
  // that peers with the common Ethernet-sized MTU are understood, at most the largest IP packet
  // (buffers.h). Larger packets are dropped and counted.
  size_t max_plaintext = 0;
  // Cap of the packet buffer pool; 0: a few batches of every reader (Tun::BatchSize, and
  // Bind::BatchSize per socket) plus room for packets waiting for handshakes.
  size_t max_buffers = 0;
  size_t max_staged = 128;        // per peer, while waiting for a handshake
  size_t handshake_queue = 1024;  // beyond it handshake messages are dropped
  size_t under_load_queue = 128;  // a queue this long puts the device under load
  TraceHook* trace = nullptr;
  // A second hook beside the trace: it sees the plaintext packets read from and written to the
  // TUN only (kReadFromTun, kRecvDecrypted), behind a gate of its own.
  TraceHook* capture = nullptr;
  std::function<void(LogLevel, std::string_view)> log;
};

struct DeviceCounters {
  std::atomic<uint64_t> dropped_invalid{0};      // malformed or unauthenticated datagrams
  std::atomic<uint64_t> dropped_replay{0};       // transport counters seen before
  std::atomic<uint64_t> dropped_source{0};       // inner source outside the peer's allowed IPs
  std::atomic<uint64_t> dropped_no_route{0};     // TUN packets to no peer
  // Packets dropped for their size: TUN packets longer than the device's buffers, datagrams
  // cut by them (a peer with a larger MTU), and packets with DF too big for their peer's path
  // (answered with ICMP). Listed by the UAPI as dropped_too_big; the drops for the buffers are
  // also logged, at most once per 10 s.
  std::atomic<uint64_t> dropped_too_big{0};
  std::atomic<uint64_t> send_too_big{0};  // sends in which the system refused a datagram's size
  std::atomic<uint64_t> cookie_replies_sent{0};
  std::atomic<uint64_t> cookie_replies_taken{0};     // cookies we stored for our own retries
  std::atomic<uint64_t> handshakes_completed{0};
  std::atomic<uint64_t> handshakes_rate_limited{0};
  std::atomic<uint64_t> send_failures{0};  // datagrams the bind could not send (send_failures.h)
};

}  // namespace veltrane::wg
