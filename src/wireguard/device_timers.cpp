// The device's timer thread and crypto workers, and what expired peer timers do.
#include "wireguard/device.h"

namespace veltrane::wg {

void Device::WorkerLoop() {
  while (auto item = crypto_queue_.Pop()) {
    Batch* b = *item;
    std::shared_ptr<Peer> peer = b->peer;  // the batch may be recycled once done
    if (b->outbound) {
      EncryptBatch(*b);
      FlushOutbound(*peer);
    } else {
      DecryptBatch(*b);
      FlushInbound(*peer);
    }
  }
}

void Device::NoteDeadline(Nanos deadline) {
  if (!options_.run_timer_thread || deadline == PeerTimers::kOff) return;
  std::lock_guard lock(timer_mu_);
  if (deadline < timer_wake_) {
    timer_wake_ = deadline;
    timer_cv_.notify_one();
  }
}

void Device::RunTimers() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pl(peers_mu_);
    peers = peer_order_;
  }
  for (auto& peer : peers) {
    TimerAction a;
    {
      std::lock_guard tl(peer->timers_mu);
      a = peer->timers.Expire(clock_.Now(), options_.limits);
    }
    if (a == TimerAction::kNone) continue;
    // Zero first: a handshake started by another timer in this same pass must survive.
    if (Has(a, TimerAction::kZeroKeyMaterial)) ZeroKeyMaterial(*peer);
    if (Has(a, TimerAction::kRetransmitHandshake) || Has(a, TimerAction::kNewHandshake)) {
      // The peer did not answer: let the platform pick a fresh source address.
      {
        std::lock_guard el(peer->endpoint_mu);
        if (peer->endpoint) peer->endpoint->src = IpAddr{};
      }
      SendInitiation(*peer, Has(a, TimerAction::kRetransmitHandshake));
    }
    if (Has(a, TimerAction::kGiveUpHandshake)) DropStaged(*peer);
    if (Has(a, TimerAction::kSendKeepalive) || Has(a, TimerAction::kPersistentKeepalive))
      SendKeepalive(*peer);
  }
}

void Device::TimerLoop() {
  while (!closed_) {
    {
      std::lock_guard lock(timer_mu_);
      timer_wake_ = PeerTimers::kOff;  // deadlines set while running are noted again
    }
    RunTimers();
    Nanos next = PeerTimers::kOff;
    {
      std::shared_lock pl(peers_mu_);
      for (auto& peer : peer_order_) {
        std::lock_guard tl(peer->timers_mu);
        next = std::min(next, peer->timers.NextDeadline());
      }
    }
    std::unique_lock lock(timer_mu_);
    timer_wake_ = std::min(timer_wake_, next);
    if (closed_) break;
    if (timer_wake_ == PeerTimers::kOff) {
      timer_cv_.wait(lock, [&] { return closed_ || timer_wake_ != PeerTimers::kOff; });
    } else {
      Nanos target = timer_wake_;
      Nanos wait = target - clock_.Now();
      if (wait > Nanos::zero())
        timer_cv_.wait_for(lock, wait, [&] { return closed_ || timer_wake_ < target; });
    }
  }
}

}  // namespace veltrane::wg
