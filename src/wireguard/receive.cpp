// The receive path.
//
//   receiver threads         One per bind socket. Read a batch of datagrams. Handshake
//                            messages of the right size are copied to the handshake queue.
//                            Transport messages are grouped by receiver index (one index
//                            lookup per run) into Batches of one keypair, appended to that
//                            peer's in_queue in arrival order and handed to the crypto workers
//                            (or decrypted on the spot when their queue is full). A read of one
//                            datagram for a peer with nothing in flight is decrypted and
//                            delivered on the spot too, with no thread hand-off.
//   crypto workers           Decrypt a batch in place; failures are marked, not dropped yet.
//   FlushInbound             Whoever finishes a batch walks the done batches at the head of the
//                            peer's in_queue in order: replay window, keypair confirmation,
//                            roaming, timers, IP header and allowed-IPs source check, then one
//                            Tun write for all of them.
//   handshake thread         MAC1, then under load MAC2 (else a cookie reply) and the
//                            per-source rate limit; initiations, responses and cookie replies.
#include <cstring>

#include "wireguard/device.h"
#include "wireguard/ip_header.h"
#include "wireguard/messages.h"
#include "wireguard/mss_clamp.h"

namespace veltrane::wg {
namespace {
size_t HandshakeSize(uint32_t type) {
  switch (type) {
    case kMessageInitiation: return kInitiationSize;
    case kMessageResponse: return kResponseSize;
    case kMessageCookieReply: return kCookieReplySize;
    default: return 0;
  }
}
}  // namespace

void Device::ReceiveLoop(ReceiveFn receive) {
  const size_t batch = receive_batch_;
  std::vector<uint8_t*> bufs(batch, nullptr);
  std::vector<Datagram> msgs(batch);
  Batch* run = nullptr;
  uint32_t run_index = 0;
  bool lone_read = false;  // the last read gave one datagram
  auto submit = [&] {
    if (!run) return;
    Batch* b = std::exchange(run, nullptr);
    Peer& peer = *b->peer;
    bool on_the_spot;
    {
      std::lock_guard il(peer.in_mu);
      // Either way the order holds: batches join in_queue in arrival order and leave only from
      // its head. A lone datagram with nothing ahead of it would only wait for a worker to
      // wake, so this thread decrypts and delivers it; anything more goes to the workers, if
      // the device has any.
      on_the_spot = crypto_workers_ == 0 || (lone_read && peer.in_queue.empty() && !peer.in_flushing);
      peer.in_queue.push_back(b);
    }
    if (on_the_spot || !crypto_queue_.TryPush(b)) {
      auto keep = b->peer;
      DecryptBatch(*b);
      FlushInbound(*keep);
    }
  };
  size_t have = 0, buffer_size = 0;
  for (;;) {
    // The buffers follow the interface's MTU. A datagram longer than them may wait in the bind
    // for one more call (n == 0), by when they may have grown; past that it is cut and counted.
    if (MtuChanged()) FollowMtu();
    if (!RefillBuffers(bufs, &have, &buffer_size)) break;
    for (size_t i = 0; i < have; ++i) {
      msgs[i].buf = std::span<uint8_t>(bufs[i], buffer_size);
      msgs[i].size = 0;
    }
    int n = receive(std::span(msgs).first(have));
    if (n < 0) break;
    if (n == 0) continue;
    lone_read = n == 1;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].size > buffer_size) {  // cut to the buffer: it cannot authenticate
        NoteDroppedTooBig(msgs[i].size);
        continue;
      }
      const size_t size = msgs[i].size;
      std::span<const uint8_t> dgram(bufs[i], size);
      const Endpoint& src = msgs[i].source;
      const uint32_t type = MessageTypeOf(dgram);
      if (type == kMessageInitiation || type == kMessageResponse || type == kMessageCookieReply) {
        if (Tracing()) {
          TraceEvent ev = type == kMessageInitiation ? TraceEvent::kRecvInitiation
                          : type == kMessageResponse ? TraceEvent::kRecvResponse
                                                     : TraceEvent::kRecvCookieReply;
          options_.trace->OnPacket(ev, dgram, &src);
        }
        if (size != HandshakeSize(type)) {
          counters_.dropped_invalid++;
          continue;
        }
        auto work = std::make_unique<HandshakeWork>();
        std::memcpy(work->msg.data(), dgram.data(), size);
        work->size = size;
        work->source = src;
        if (handshake_queue_.Size() >= options_.under_load_queue)
          under_load_until_ = (clock_.Now() + kUnderLoadAfterTime).count();
        if (!handshake_queue_.TryPush(std::move(work))) counters_.dropped_invalid++;
        continue;
      }
      if (type != kMessageTransport || size < kMinTransportSize) {
        counters_.dropped_invalid++;
        continue;
      }
      if (Tracing()) options_.trace->OnPacket(TraceEvent::kRecvTransport, dgram, &src);
      uint32_t index = LoadLe32(dgram.data() + transport::kReceiver);
      if (!run || index != run_index || run->packets.size() >= kCryptoBatch) {
        submit();
        auto entry = LookupIndex(index);
        if (!entry || !entry->keypair) {
          counters_.dropped_invalid++;
          continue;
        }
        run = pool_.GetBatch();
        run->outbound = false;
        run->peer = entry->peer;
        run->keypair = entry->keypair;
        run->packets.reserve(kCryptoBatch);
        run_index = index;
      }
      run->packets.push_back(
          PacketBuf{bufs[i], size, LoadLe64(dgram.data() + transport::kCounter), src, false});
      bufs[i] = nullptr;
    }
    submit();
  }
  for (uint8_t* b : bufs) pool_.Put(b);
}

void Device::DecryptBatch(Batch& batch) {
  Keypair& kp = *batch.keypair;
  const ProtocolLimits& lim = options_.limits;
  bool expired = clock_.Now() - kp.created >= lim.reject_after_time;
  if (!expired) {
    for (PacketBuf& p : batch.packets) {
      p.ok = p.counter < lim.reject_after_messages &&
             kp.recv.Open(p.data + kTransportHeaderSize, p.counter, p.data + kTransportHeaderSize,
                          p.size - kTransportHeaderSize);
    }
  }
  batch.done.store(true, std::memory_order_release);
}

void Device::FlushInbound(Peer& peer) {
  thread_local std::vector<Batch*> ready;
  thread_local std::vector<std::span<uint8_t>> to_tun;
  const ProtocolLimits& lim = options_.limits;
  for (;;) {
    ready.clear();
    {
      std::lock_guard il(peer.in_mu);
      if (peer.in_flushing) return;
      while (!peer.in_queue.empty() && peer.in_queue.front()->done.load(std::memory_order_acquire)) {
        ready.push_back(peer.in_queue.front());
        peer.in_queue.pop_front();
      }
      if (ready.empty()) return;
      peer.in_flushing = true;
    }
    // The packets of every ready batch go to the Tun in one write, which it may coalesce.
    to_tun.clear();
    for (Batch* b : ready) {
      std::shared_ptr<Keypair> kp = b->keypair;
      bool authenticated = false, data = false;
      uint64_t rx_bytes = 0;
      Endpoint last_source;
      {
        std::shared_lock pl(peers_mu_);
        for (PacketBuf& p : b->packets) {
          if (!p.ok) {
            counters_.dropped_invalid++;
            continue;
          }
          if (!kp->replay.Accept(p.counter, lim.reject_after_messages)) {
            counters_.dropped_replay++;
            continue;
          }
          authenticated = true;
          last_source = p.source;
          rx_bytes += p.size;
          size_t plain_len = p.size - kTransportOverhead;
          if (plain_len == 0) continue;  // keepalive
          uint8_t* plain = p.data + kTransportHeaderSize;
          if (Tracing())
            options_.trace->OnPacket(TraceEvent::kRecvDecrypted, {plain, plain_len}, &p.source);
          if (Capturing())
            options_.capture->OnPacket(TraceEvent::kRecvDecrypted, {plain, plain_len}, &p.source);
          size_t ip_len = 0;
          IpAddr src;
          if (!PacketSourceAndLength(plain, plain_len, &src, &ip_len)) {
            counters_.dropped_invalid++;
            continue;
          }
          if (allowed_ips_.Lookup(src) != &peer) {
            counters_.dropped_source++;
            continue;
          }
          data = true;
          if (MaybeTcpSyn(plain, ip_len)) {
            auto [mss4, mss6] = MssLimits(peer);
            ClampTcpMss(plain, ip_len, mss4, mss6);
          }
          to_tun.emplace_back(p.data, kTransportHeaderSize + ip_len);
        }
      }
      if (authenticated) {
        peer.rx_bytes += rx_bytes;
        bool confirmed = false;
        {
          std::lock_guard kl(peer.keypairs_mu);
          KeypairSlots& s = peer.keypairs;
          if (s.next == kp) {
            // The initiator used the new session: it becomes current.
            if (s.previous) DropIndex(s.previous->local_index);
            s.previous = std::move(s.current);
            s.current = std::move(s.next);
            confirmed = true;
          }
        }
        {
          std::lock_guard el(peer.endpoint_mu);
          peer.endpoint = last_source;
        }
        if (confirmed) {
          peer.last_handshake_wall_ns = clock_.Wall().count();
          counters_.handshakes_completed++;
          TimerEvent_(peer, TimerEvent::kHandshakeComplete);
        }
        TimerEvent_(peer, TimerEvent::kAnyAuthenticatedPacketReceived);
        TimerEvent_(peer, TimerEvent::kAnyAuthenticatedPacketTraversal);
        if (data) TimerEvent_(peer, TimerEvent::kDataReceived);
        if (confirmed) SendStaged(peer);
        if (kp->initiator &&
            clock_.Now() - kp->created >= lim.reject_after_time - lim.keepalive_timeout - lim.rekey_timeout &&
            !peer.sent_lastminute_handshake.exchange(true))
          SendInitiation(peer, false);
      }
    }
    if (!to_tun.empty()) tun_->Write(to_tun, kTransportHeaderSize);
    for (Batch* b : ready) pool_.PutBatch(b);
    std::lock_guard il(peer.in_mu);
    peer.in_flushing = false;
  }
}

bool Device::UnderLoad() {
  if (force_under_load_) return true;
  int64_t now = clock_.Now().count();
  if (handshake_queue_.Size() >= options_.under_load_queue) {
    under_load_until_ = now + kUnderLoadAfterTime.count();
    return true;
  }
  return now < under_load_until_.load();
}

void Device::HandshakeLoop() {
  while (auto work = handshake_queue_.Pop()) HandleHandshake(**work, UnderLoad());
}

void Device::HandleHandshake(HandshakeWork& w, bool under_load) {
  std::span<const uint8_t> msg(w.msg.data(), w.size);
  uint32_t type = MessageTypeOf(msg);
  if (type == kMessageCookieReply) {
    auto entry = LookupIndex(LoadLe32(msg.data() + cookie_reply::kReceiver));
    if (entry && entry->peer->cookies.ConsumeReply(msg))
      counters_.cookie_replies_taken++;
    else
      counters_.dropped_invalid++;
    return;
  }
  if (!cookie_checker_.CheckMac1(msg)) {
    Log(LogLevel::kDebug, "handshake message with a bad MAC1 from " + w.source.ToString());
    counters_.dropped_invalid++;
    return;
  }
  if (under_load) {
    if (!cookie_checker_.CheckMac2(msg, w.source)) {
      uint8_t reply[kCookieReplySize];
      cookie_checker_.CreateReply(msg, w.source, reply);
      std::span<const uint8_t> one[] = {reply};
      SendTo(one, w.source);
      counters_.cookie_replies_sent++;
      return;
    }
    if (!rate_limiter_.Allow(w.source.addr)) {
      counters_.handshakes_rate_limited++;
      return;
    }
  }
  if (type == kMessageInitiation)
    HandleInitiation(w);
  else
    HandleResponse(w);
}

void Device::HandleInitiation(HandshakeWork& w) {
  StaticIdentity id;
  {
    std::shared_lock il(identity_mu_);
    id = identity_;
  }
  std::span<const uint8_t> msg(w.msg.data(), w.size);
  InitiationScan scan;
  if (!ScanInitiation(id, msg, &scan)) {
    Log(LogLevel::kDebug, "invalid handshake initiation from " + w.source.ToString());
    counters_.dropped_invalid++;
    return;
  }
  std::shared_ptr<Peer> peer = LookupPeer(scan.remote_static);
  if (!peer) {
    Log(LogLevel::kDebug, "handshake initiation from an unknown peer at " + w.source.ToString());
    counters_.dropped_invalid++;
    return;
  }
  Nanos now = clock_.Now();
  uint8_t resp[kResponseSize];
  SessionKeys keys;
  {
    std::lock_guard hl(peer->handshake_mu);
    // A peer being removed has had its latest timestamp saved for a re-add: accepting a newer
    // one now would lose it.
    if (peer->removed) return;
    InitiationVerdict v = AcceptInitiation(peer->handshake, scan, now);
    if (v != InitiationVerdict::kAccepted) {
      Log(LogLevel::kDebug, std::string(v == InitiationVerdict::kReplayed ? "replayed" : v == InitiationVerdict::kFlood ? "flooding" : "invalid") +
                                " handshake initiation from " + w.source.ToString());
      (v == InitiationVerdict::kReplayed ? counters_.dropped_replay : counters_.dropped_invalid)++;
      return;
    }
    DropIndex(peer->handshake.local_index);
    uint32_t idx = RegisterIndex(peer);
    if (!CreateResponse(peer->handshake, idx, resp) || !DeriveSession(peer->handshake, &keys)) {
      DropIndex(idx);
      peer->handshake.ClearSession();
      return;
    }
  }
  {
    std::lock_guard el(peer->endpoint_mu);
    peer->endpoint = w.source;
  }
  TimerEvent_(*peer, TimerEvent::kAnyAuthenticatedPacketTraversal);
  TimerEvent_(*peer, TimerEvent::kAnyAuthenticatedPacketReceived);
  auto kp = std::make_shared<Keypair>(keys.send, keys.recv, false, keys.local_index,
                                      keys.remote_index, now);
  SetIndexKeypair(keys.local_index, kp);
  {
    std::lock_guard kl(peer->keypairs_mu);
    // A peer removed meanwhile has had its keypairs zeroed; do not leave this one behind.
    if (peer->removed) {
      DropIndex(kp->local_index);
      return;
    }
    if (peer->keypairs.next) DropIndex(peer->keypairs.next->local_index);
    peer->keypairs.next = kp;
  }
  peer->sent_lastminute_handshake = false;
  peer->cookies.AddMacs(resp);
  if (Tracing()) options_.trace->OnPacket(TraceEvent::kSendResponse, resp, &w.source);
  // The timers first: the initiator's first data may be back, and have set the keepalive
  // timer, before this thread returns from the send.
  TimerEvent_(*peer, TimerEvent::kSessionDerived);
  TimerEvent_(*peer, TimerEvent::kAnyAuthenticatedPacketTraversal);
  TimerEvent_(*peer, TimerEvent::kAnyAuthenticatedPacketSent);
  std::span<const uint8_t> one[] = {resp};
  SendTo(one, w.source, peer.get());
}

void Device::HandleResponse(HandshakeWork& w) {
  std::span<const uint8_t> msg(w.msg.data(), w.size);
  auto entry = LookupIndex(LoadLe32(msg.data() + response::kReceiver));
  if (!entry || entry->keypair) {
    Log(LogLevel::kDebug, "handshake response to an unknown index from " + w.source.ToString());
    counters_.dropped_invalid++;
    return;
  }
  std::shared_ptr<Peer> peer = entry->peer;
  StaticIdentity id;
  {
    std::shared_lock il(identity_mu_);
    id = identity_;
  }
  SessionKeys keys;
  {
    std::lock_guard hl(peer->handshake_mu);
    if (!ConsumeResponse(peer->handshake, id, msg) || !DeriveSession(peer->handshake, &keys)) {
      Log(LogLevel::kDebug, "invalid handshake response from " + w.source.ToString());
      counters_.dropped_invalid++;
      return;
    }
  }
  Nanos now = clock_.Now();
  auto kp = std::make_shared<Keypair>(keys.send, keys.recv, true, keys.local_index,
                                      keys.remote_index, now);
  SetIndexKeypair(keys.local_index, kp);
  {
    std::lock_guard kl(peer->keypairs_mu);
    if (peer->removed) {
      DropIndex(kp->local_index);
      return;
    }
    KeypairSlots& s = peer->keypairs;
    // An unconfirmed responder session may already be in use by the other side: keep it as
    // previous; otherwise the old current becomes previous.
    std::shared_ptr<Keypair> keep = s.next ? s.next : s.current;
    for (auto* old : {&s.current, &s.previous, &s.next})
      if (*old && *old != keep) DropIndex((*old)->local_index);
    s.previous = std::move(keep);
    s.next.reset();
    s.current = kp;
  }
  {
    std::lock_guard el(peer->endpoint_mu);
    peer->endpoint = w.source;
  }
  peer->last_handshake_wall_ns = clock_.Wall().count();
  peer->sent_lastminute_handshake = false;
  counters_.handshakes_completed++;
  TimerEvent_(*peer, TimerEvent::kAnyAuthenticatedPacketTraversal);
  TimerEvent_(*peer, TimerEvent::kAnyAuthenticatedPacketReceived);
  TimerEvent_(*peer, TimerEvent::kHandshakeComplete);
  TimerEvent_(*peer, TimerEvent::kSessionDerived);
  // Confirms the session to the responder and sends whatever waited for it.
  SendKeepalive(*peer);
}

}  // namespace veltrane::wg
