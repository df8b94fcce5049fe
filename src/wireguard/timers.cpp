#include "wireguard/timers.h"

#include <algorithm>

namespace veltrane::wg {

void PeerTimers::OnEvent(TimerEvent e, Nanos now, const ProtocolLimits& limits, Nanos jitter,
                         uint16_t persistent_keepalive_seconds) {
  switch (e) {
    case TimerEvent::kDataSent:
      if (new_handshake_ == kOff) new_handshake_ = now + limits.keepalive_timeout + limits.rekey_timeout;
      break;
    case TimerEvent::kDataReceived:
      if (send_keepalive_ == kOff)
        send_keepalive_ = now + limits.keepalive_timeout;
      else
        need_another_keepalive_ = true;
      break;
    case TimerEvent::kAnyAuthenticatedPacketSent:
      send_keepalive_ = kOff;
      break;
    case TimerEvent::kAnyAuthenticatedPacketReceived:
      new_handshake_ = kOff;
      break;
    case TimerEvent::kAnyAuthenticatedPacketTraversal:
      persistent_keepalive_ = persistent_keepalive_seconds
                                  ? now + std::chrono::seconds(persistent_keepalive_seconds)
                                  : kOff;
      break;
    case TimerEvent::kHandshakeInitiated:
      retransmit_handshake_ = now + limits.rekey_timeout + jitter;
      break;
    case TimerEvent::kHandshakeComplete:
      retransmit_handshake_ = kOff;
      handshake_attempts_ = 0;
      break;
    case TimerEvent::kSessionDerived:
      zero_key_material_ = now + 3 * limits.reject_after_time;
      break;
  }
}

TimerAction PeerTimers::Expire(Nanos now, const ProtocolLimits& limits) {
  TimerAction out = TimerAction::kNone;
  if (retransmit_handshake_ <= now) {
    retransmit_handshake_ = kOff;
    if (handshake_attempts_ >= limits.max_timer_handshakes()) {
      out = out | TimerAction::kGiveUpHandshake;
      send_keepalive_ = kOff;
      if (zero_key_material_ == kOff) zero_key_material_ = now + 3 * limits.reject_after_time;
    } else {
      ++handshake_attempts_;
      out = out | TimerAction::kRetransmitHandshake;
    }
  }
  if (send_keepalive_ <= now) {
    send_keepalive_ = kOff;
    out = out | TimerAction::kSendKeepalive;
    if (need_another_keepalive_) {
      need_another_keepalive_ = false;
      send_keepalive_ = now + limits.keepalive_timeout;
    }
  }
  if (new_handshake_ <= now) {
    new_handshake_ = kOff;
    out = out | TimerAction::kNewHandshake;
  }
  if (zero_key_material_ <= now) {
    zero_key_material_ = kOff;
    out = out | TimerAction::kZeroKeyMaterial;
  }
  if (persistent_keepalive_ <= now) {
    persistent_keepalive_ = kOff;
    out = out | TimerAction::kPersistentKeepalive;
  }
  return out;
}

Nanos PeerTimers::NextDeadline() const {
  return std::min({retransmit_handshake_, send_keepalive_, new_handshake_, zero_key_material_,
                   persistent_keepalive_});
}

void PeerTimers::StopAll() {
  retransmit_handshake_ = send_keepalive_ = new_handshake_ = zero_key_material_ =
      persistent_keepalive_ = kOff;
  need_another_keepalive_ = false;
  handshake_attempts_ = 0;
}

}  // namespace veltrane::wg
