#pragma once
// Every constant of the protocol in one place, and the tunable subset a test may shrink.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace veltrane::wg {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

// Message types and sizes on the wire.
constexpr uint32_t kMessageInitiation = 1;
constexpr uint32_t kMessageResponse = 2;
constexpr uint32_t kMessageCookieReply = 3;
constexpr uint32_t kMessageTransport = 4;
constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr size_t kCookieReplySize = 64;
constexpr size_t kTransportHeaderSize = 16;  // type, receiver index, counter
constexpr size_t kTransportOverhead = kTransportHeaderSize + 16;  // header and tag
constexpr size_t kMinTransportSize = kTransportOverhead;           // a keepalive
constexpr size_t kPaddingMultiple = 16;

// Message limits of one keypair.
constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1

// Timers.
constexpr Nanos kRekeyAfterTime = 120s;
constexpr Nanos kRejectAfterTime = 180s;
constexpr Nanos kRekeyAttemptTime = 90s;
constexpr Nanos kRekeyTimeout = 5s;
constexpr Nanos kRekeyTimeoutJitterMax = 333ms;
constexpr Nanos kKeepaliveTimeout = 10s;
constexpr Nanos kCookieRefreshTime = 120s;
constexpr Nanos kHandshakeInitiationRate = 20ms;  // at most 50 accepted initiations per second
constexpr Nanos kUnderLoadAfterTime = 1s;          // stay under load this long after the queue drains
constexpr Nanos kZeroKeyMaterialAfter = 3 * kRejectAfterTime;  // 540 s
constexpr int kMaxTimerHandshakes = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);  // 18

// Per-source limit on handshake messages while under load.
constexpr int kHandshakesPerSecondPerSource = 20;
constexpr int kHandshakeBurstPerSource = 5;

// Replay window (RFC 6479): blocks of 64 bits, one block kept spare for the ring.
constexpr size_t kReplayBlocks = 128;
constexpr uint64_t kReplayWindowSize = (kReplayBlocks - 1) * 64;  // 8128 counters

// The limits a deployment keeps at their defaults and a test may shrink to see rekeys.
struct ProtocolLimits {
  uint64_t rekey_after_messages = kRekeyAfterMessages;
  uint64_t reject_after_messages = kRejectAfterMessages;
  Nanos rekey_after_time = kRekeyAfterTime;
  Nanos reject_after_time = kRejectAfterTime;
  Nanos rekey_attempt_time = kRekeyAttemptTime;
  Nanos rekey_timeout = kRekeyTimeout;
  Nanos keepalive_timeout = kKeepaliveTimeout;
  Nanos rekey_jitter_max = kRekeyTimeoutJitterMax;

  int max_timer_handshakes() const {
    return static_cast<int>(rekey_attempt_time / rekey_timeout);
  }
};

}  // namespace veltrane::wg
