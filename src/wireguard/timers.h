#pragma once
// The per-peer timer state machine. Events of the data path set or cancel deadlines; the
// device fires expired deadlines from its timer thread (or from RunTimers in tests).
//
// Timers, their events and what they do when they expire:
//   retransmit_handshake  set: handshake initiated (rekey timeout + jitter)
//                         cancel: handshake complete
//                         fire: resend the initiation, or give up after the attempt budget
//   send_keepalive        set: data received, if not pending (keepalive timeout)
//                         cancel: any authenticated packet sent
//                         fire: send a keepalive
//   new_handshake         set: data sent, if not pending (keepalive + rekey timeout)
//                         cancel: any authenticated packet received
//                         fire: start a new handshake (the peer stopped answering)
//   zero_key_material     set: session derived (3 x reject-after time)
//                         fire: forget every keypair and the handshake
//   persistent_keepalive  set: any authenticated packet sent or received, when configured
//                         fire: send a keepalive
#include <cstdint>

#include "wireguard/constants.h"

namespace veltrane::wg {

enum class TimerEvent {
  kDataSent,
  kDataReceived,
  kAnyAuthenticatedPacketSent,
  kAnyAuthenticatedPacketReceived,
  kAnyAuthenticatedPacketTraversal,
  kHandshakeInitiated,
  kHandshakeComplete,
  kSessionDerived,
};

enum class TimerAction : uint8_t {
  kNone = 0,
  kRetransmitHandshake = 1 << 0,
  kGiveUpHandshake = 1 << 1,
  kSendKeepalive = 1 << 2,
  kNewHandshake = 1 << 3,
  kZeroKeyMaterial = 1 << 4,
  kPersistentKeepalive = 1 << 5,
};
inline TimerAction operator|(TimerAction a, TimerAction b) {
  return static_cast<TimerAction>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
inline bool Has(TimerAction set, TimerAction a) {
  return (static_cast<uint8_t>(set) & static_cast<uint8_t>(a)) != 0;
}

// Pure state: the caller guards it with the peer's timer lock and supplies time and jitter.
class PeerTimers {
 public:
  static constexpr Nanos kOff = Nanos::max();

  void OnEvent(TimerEvent e, Nanos now, const ProtocolLimits& limits, Nanos jitter,
               uint16_t persistent_keepalive_seconds);
  // Fires every deadline at or before now and returns what the peer must do.
  TimerAction Expire(Nanos now, const ProtocolLimits& limits);
  // The earliest pending deadline, or kOff.
  Nanos NextDeadline() const;
  void StopAll();
  void ResetHandshakeAttempts() { handshake_attempts_ = 0; }
  int handshake_attempts() const { return handshake_attempts_; }

 private:
  Nanos retransmit_handshake_ = kOff;
  Nanos send_keepalive_ = kOff;
  Nanos new_handshake_ = kOff;
  Nanos zero_key_material_ = kOff;
  Nanos persistent_keepalive_ = kOff;
  bool need_another_keepalive_ = false;
  int handshake_attempts_ = 0;
};

}  // namespace veltrane::wg
