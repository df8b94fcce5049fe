// The send path.
//
//   TUN reader thread        Read a batch (Tun::BatchSize) into pool buffers, taken a batch at
//                            a time; pick each packet's peer by its destination (allowed IPs,
//                            one read lock per batch); append the packets to the peer's staged
//                            queue. When the pool is empty it waits: that is the back-pressure.
//   SendStaged (any thread)  With a usable keypair, take staged packets in runs of up to
//                            kCryptoBatch, give them consecutive counters and append each run as a
//                            Batch to the peer's out_queue, in counter order, under the staged
//                            lock; then hand the batch to the crypto workers (or, when their
//                            queue is full, encrypt it on the spot). A read of one packet for a
//                            peer with nothing in flight is encrypted and sent on the spot too:
//                            a lone packet (a ping, a keepalive's answer) then waits on no
//                            thread hand-off. Without a keypair, start a handshake; the packets
//                            wait.
//   crypto workers           Pad and encrypt a batch in place, mark it done.
//   FlushOutbound            Whoever finishes a batch sends every done batch at the head of the
//                            peer's out_queue in one Bind::Send, one flusher per peer at a time.
//                            Batches finish out of order across workers; they leave in counter
//                            order.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "wireguard/device.h"
#include "wireguard/ip_header.h"
#include "wireguard/messages.h"
#include "wireguard/mss_clamp.h"

namespace veltrane::wg {
namespace {
// How long a reader waits for buffers to come back before it checks for Close again.
constexpr std::chrono::milliseconds kPoolWait{10};
}  // namespace

bool Device::RefillBuffers(std::vector<uint8_t*>& bufs, size_t* have, size_t* size) {
  // Keep the buffers still held at the front, then top up the rest in one pool call. Held
  // buffers of a size the pool no longer hands out go back (the MTU changed).
  const bool resized = *size != pool_.buffer_size();
  size_t kept = 0;
  for (uint8_t*& b : bufs) {
    if (!b) continue;
    if (resized)
      pool_.Put(std::exchange(b, nullptr));
    else
      std::swap(bufs[kept++], b);
  }
  while (!closed_) {
    const auto wait = kept ? std::chrono::milliseconds(0) : kPoolWait;
    size_t got_size = 0;
    const size_t got = pool_.GetMany(std::span(bufs).subspan(kept), wait, &got_size);
    if (got > 0 && kept > 0 && got_size != *size) {
      // Resized between the look above and this call: start again with buffers of one size.
      for (uint8_t*& b : bufs)
        if (b) pool_.Put(std::exchange(b, nullptr));
      kept = 0;
      continue;
    }
    if (got > 0) *size = got_size;
    kept += got;
    if (kept > 0) {
      *have = kept;
      return true;
    }
    // Every buffer is in flight: the workers are behind, and waiting is the back-pressure.
  }
  return false;
}

void Device::TunReaderLoop() {
  const size_t batch = read_batch_;
  std::vector<uint8_t*> bufs(batch, nullptr);
  std::vector<std::span<uint8_t>> spans(batch);
  std::vector<size_t> sizes(batch);
  // The packets of one read, by peer. Entries and their vectors are reused from read to read.
  struct Group {
    std::shared_ptr<Peer> peer;
    std::vector<PacketBuf> packets;
  };
  std::vector<Group> groups;
  size_t have = 0, buffer_size = 0;
  for (;;) {
    if (MtuChanged()) FollowMtu();
    if (!RefillBuffers(bufs, &have, &buffer_size)) break;
    // The plaintext a buffer takes, so that its padding and tag fit behind it.
    const size_t room = PlaintextRoom(buffer_size);
    for (size_t i = 0; i < have; ++i)
      spans[i] = std::span<uint8_t>(bufs[i], kTransportHeaderSize + room);
    sizes[0] = 0;
    int n = tun_->Read(std::span(spans).first(have), std::span(sizes).first(have),
                       kTransportHeaderSize);
    if (n < 0) break;
    if (n == 0) {
      // The next packet is longer than the buffers and waits for larger ones: the interface's
      // MTU went up (its notice may still be on its way). The packet came from this host's
      // stack through the TUN, so the device grows to carry it.
      if (sizes[0] > room) FollowMtu(sizes[0]);
      continue;
    }
    size_t used = 0;
    {
      std::shared_lock pl(peers_mu_);
      for (int i = 0; i < n; ++i) {
        uint8_t* pkt = bufs[i] + kTransportHeaderSize;
        if (sizes[i] > room) {  // cut to the buffer: longer than the device could grow to
          NoteDroppedTooBig(sizes[i]);
          continue;  // the buffer stays for the next read
        }
        if (Tracing())
          options_.trace->OnPacket(TraceEvent::kReadFromTun, {pkt, sizes[i]}, nullptr);
        if (Capturing())
          options_.capture->OnPacket(TraceEvent::kReadFromTun, {pkt, sizes[i]}, nullptr);
        IpAddr dst;
        Peer* peer = PacketDestination(pkt, sizes[i], &dst) ? allowed_ips_.Lookup(dst) : nullptr;
        if (!peer) {
          counters_.dropped_no_route++;
          continue;
        }
        if (MaybeTcpSyn(pkt, sizes[i])) {
          auto [mss4, mss6] = MssLimits(*peer);
          ClampTcpMss(pkt, sizes[i], mss4, mss6);
        }
        // One branch for every other packet: a peer whose path is known to be narrower.
        const int inner_mtu = peer->inner_mtu.load(std::memory_order_relaxed);
        if (inner_mtu > 0 && sizes[i] > static_cast<size_t>(inner_mtu) &&
            AnswerTooBig(pkt, sizes[i], inner_mtu))
          continue;
        size_t g = 0;
        while (g < used && groups[g].peer.get() != peer) ++g;
        if (g == used) {
          if (used == groups.size()) groups.emplace_back().packets.reserve(batch);
          groups[used++].peer = peer->shared_from_this();
        }
        groups[g].packets.push_back(PacketBuf{bufs[i], sizes[i], 0, {}, false});
        bufs[i] = nullptr;
      }
    }
    for (size_t g = 0; g < used; ++g) {
      StagePackets(*groups[g].peer, groups[g].packets, n == 1);
      groups[g].packets.clear();
      groups[g].peer.reset();  // a removed peer is not kept alive here
    }
  }
  for (uint8_t* b : bufs) pool_.Put(b);
  std::lock_guard lock(closed_mu_);
  tun_gone_ = true;
  closed_cv_.notify_all();
}

void Device::StagePackets(Peer& peer, std::span<PacketBuf> packets, bool lone_read) {
  {
    std::lock_guard sl(peer.staged_mu);
    for (PacketBuf& p : packets) peer.staged.push_back(p);
  }
  staged_total_ += packets.size();
  SendStaged(peer, lone_read);
  // What could not leave waits for a handshake: the newest max_staged of it, and nothing more
  // once waiting peers hold their share of the pool, so that peers without a session can never
  // starve the others of buffers. The handshake has been started either way.
  const bool over = staged_total_.load(std::memory_order_relaxed) > staged_budget_;
  TrimStaged(peer, over ? 0 : options_.max_staged);
}

void Device::TrimStaged(Peer& peer, size_t keep) {
  std::lock_guard sl(peer.staged_mu);
  size_t dropped = 0;
  while (peer.staged.size() > keep) {
    pool_.Put(peer.staged.pop_front().data);
    ++dropped;
  }
  staged_total_ -= dropped;
}

void Device::DropStaged(Peer& peer) { TrimStaged(peer, 0); }

void Device::SendKeepalive(Peer& peer) {
  bool session;
  {
    std::lock_guard kl(peer.keypairs_mu);
    session = peer.keypairs.current != nullptr;
  }
  {
    std::lock_guard sl(peer.staged_mu);
    // Without a session the keepalive would wait for the handshake. Once waiting peers hold
    // their share of the pool (thousands of peers configured at once), only the handshake
    // starts: the keepalive follows the handshake anyway.
    const bool take = peer.staged.empty() && (session || staged_total_.load() < staged_budget_);
    uint8_t* buf = take ? pool_.Get() : nullptr;
    if (buf) {
      peer.staged.push_back(PacketBuf{buf, 0, 0, {}, false});
      ++staged_total_;
    }
  }
  SendStaged(peer);
}

void Device::SendStaged(Peer& peer, bool lone_read) {
  if (peer.removed) {
    DropStaged(peer);
    return;
  }
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard kl(peer.keypairs_mu);
    kp = peer.keypairs.current;
  }
  const ProtocolLimits& lim = options_.limits;
  Nanos now = clock_.Now();
  auto usable = [&] {
    return kp && now - kp->created < lim.reject_after_time &&
           kp->send_counter.load() < lim.reject_after_messages;
  };
  if (!usable()) {
    SendInitiation(peer, false);
    return;
  }
  bool replaced = false;
  for (;;) {
    Batch* b = nullptr;
    bool on_the_spot = false;
    {
      std::lock_guard sl(peer.staged_mu);
      if (peer.staged.empty()) break;
      {
        // While the last batch went out, a new private key may have ended this session or a
        // handshake replaced it: what was staged since must not leave under it.
        std::lock_guard kl(peer.keypairs_mu);
        replaced = peer.keypairs.current != kp;
      }
      if (replaced) break;
      // Take only as many counters as the keypair has left; the rest wait for a new one.
      size_t n = std::min(peer.staged.size(), kCryptoBatch);
      uint64_t first = kp->send_counter.load();
      do {
        if (first >= lim.reject_after_messages) {
          n = 0;
          break;
        }
        n = static_cast<size_t>(std::min<uint64_t>(n, lim.reject_after_messages - first));
      } while (!kp->send_counter.compare_exchange_weak(first, first + n));
      if (n == 0) break;
      b = pool_.GetBatch();
      b->outbound = true;
      b->peer = peer.shared_from_this();
      b->keypair = kp;
      b->packets.reserve(kCryptoBatch);
      for (size_t i = 0; i < n; ++i) {
        PacketBuf p = peer.staged.pop_front();
        p.counter = first + i;
        b->packets.push_back(p);
      }
      staged_total_ -= n;
      std::lock_guard ol(peer.out_mu);
      // Either way the order holds: batches join out_queue in counter order and leave only
      // from its head. A lone packet with nothing ahead of it would only wait for a worker to
      // wake, so this thread encrypts and sends it; anything more goes to the workers in
      // parallel, if the device has any.
      on_the_spot = crypto_workers_ == 0 ||
                    (lone_read && n == 1 && peer.out_queue.empty() && !peer.out_flushing);
      peer.out_queue.push_back(b);
    }
    if (on_the_spot || !crypto_queue_.TryPush(b)) {
      EncryptBatch(*b);
      FlushOutbound(peer);
    }
  }
  if (replaced) {
    SendStaged(peer, lone_read);  // with the session that is current now, or a handshake
    return;
  }
  bool stale = kp->initiator && (kp->send_counter.load() >= lim.rekey_after_messages ||
                                 now - kp->created >= lim.rekey_after_time);
  if (stale || !usable()) SendInitiation(peer, false);
}

void Device::EncryptBatch(Batch& batch) {
  Keypair& kp = *batch.keypair;
  const size_t mtu = static_cast<size_t>(std::max(0, tun_->Mtu()));
  for (PacketBuf& p : batch.packets) {
    size_t len = p.size;
    size_t padded = (len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    if (padded > mtu) padded = std::max(len, mtu);
    uint8_t* msg = p.data;
    std::memset(msg + kTransportHeaderSize + len, 0, padded - len);
    StoreLe32(msg, kMessageTransport);
    StoreLe32(msg + transport::kReceiver, kp.remote_index);
    StoreLe64(msg + transport::kCounter, p.counter);
    kp.send.Seal(msg + kTransportHeaderSize, p.counter, msg + kTransportHeaderSize, padded);
    p.size = kTransportHeaderSize + padded + kAeadTagSize;
    p.ok = true;
  }
  batch.done.store(true, std::memory_order_release);
}

void Device::FlushOutbound(Peer& peer) {
  thread_local std::vector<Batch*> ready;
  thread_local std::vector<std::span<const uint8_t>> datagrams;
  for (;;) {
    ready.clear();
    {
      std::lock_guard ol(peer.out_mu);
      if (peer.out_flushing) return;
      while (!peer.out_queue.empty() && peer.out_queue.front()->done.load(std::memory_order_acquire)) {
        ready.push_back(peer.out_queue.front());
        peer.out_queue.pop_front();
      }
      if (ready.empty()) return;
      peer.out_flushing = true;
    }
    // Every batch that is ready leaves in one Send, so the bind can pack them into as few
    // segmented messages as it can.
    std::optional<Endpoint> ep = peer.GetEndpoint();
    datagrams.clear();
    uint64_t bytes = 0;
    size_t largest = 0;
    bool data = false;
    for (Batch* b : ready) {
      for (PacketBuf& p : b->packets) {
        datagrams.emplace_back(p.data, p.size);
        bytes += p.size;
        largest = std::max(largest, p.size);
        data |= p.size > kMinTransportSize;
        if (ep && Tracing())
          options_.trace->OnPacket(TraceEvent::kSendTransport, {p.data, p.size}, &*ep);
      }
    }
    const bool sending = ep && !peer.removed;
    if (sending) {
      // The timers first, as for an initiation: the peer's answer may be back (and have set
      // the keepalive we owe it) before this thread returns from the send, and a later "sent"
      // would cancel that keepalive.
      TimerEvent_(peer, TimerEvent::kAnyAuthenticatedPacketTraversal);
      TimerEvent_(peer, TimerEvent::kAnyAuthenticatedPacketSent);
      if (data) TimerEvent_(peer, TimerEvent::kDataSent);
    }
    Status sent = sending ? SendTo(datagrams, *ep, &peer) : Status::Fail(ENOTCONN, "no endpoint");
    if (!sent || sent.code == EMSGSIZE) {  // EMSGSIZE: one datagram refused, the others went
      peer.tx_bytes += bytes;
      if (peer.largest_sent.load(std::memory_order_relaxed) < largest)
        peer.largest_sent.store(largest, std::memory_order_relaxed);
      RefreshPathMtu(peer, *ep);
    }
    for (Batch* b : ready) pool_.PutBatch(b);
    std::lock_guard ol(peer.out_mu);
    peer.out_flushing = false;
  }
}

void Device::SendInitiation(Peer& peer, bool is_retry) {
  StaticIdentity id;
  {
    std::shared_lock il(identity_mu_);
    id = identity_;
  }
  std::optional<Endpoint> ep = peer.GetEndpoint();
  if (!id.has_key || !ep || peer.removed) return;
  // Without a socket (the interface not up yet, as at a start) the message could not leave.
  // Counted as sent, it would hold the packets that wait for it until the retry timeout; not
  // sent, they go once the interface is up (StartWaitingHandshakes) or with the next packet.
  if (!socket_open_.load()) return;
  uint8_t msg[kInitiationSize];
  {
    std::lock_guard hl(peer.handshake_mu);
    Nanos now = clock_.Now();
    if (!is_retry) {
      std::lock_guard tl(peer.timers_mu);
      peer.timers.ResetHandshakeAttempts();
    }
    if (peer.last_sent_initiation != Nanos::min() &&
        now - peer.last_sent_initiation < options_.limits.rekey_timeout)
      return;
    DropIndex(peer.handshake.local_index);
    peer.handshake.ClearSession();
    uint32_t idx = RegisterIndex(peer.shared_from_this());
    if (!CreateInitiation(peer.handshake, id, idx, InitiationTimestamp(clock_.Wall()), msg)) {
      DropIndex(idx);
      peer.handshake.ClearSession();
      return;
    }
    peer.last_sent_initiation = now;
  }
  peer.cookies.AddMacs(msg);
  if (options_.log)
    Log(LogLevel::kDebug, "sending handshake initiation to " + ep->ToString() +
                              (is_retry ? " (retry)" : ""));
  if (Tracing()) options_.trace->OnPacket(TraceEvent::kSendInitiation, msg, &*ep);
  // The timers first: the response may be back, and have stopped the retransmission, before
  // this thread returns from the send.
  TimerEvent_(peer, TimerEvent::kHandshakeInitiated);
  TimerEvent_(peer, TimerEvent::kAnyAuthenticatedPacketTraversal);
  TimerEvent_(peer, TimerEvent::kAnyAuthenticatedPacketSent);
  std::span<const uint8_t> one[] = {msg};
  SendTo(one, *ep, &peer);
}

void Device::TimerEvent_(Peer& peer, TimerEvent e) {
  Nanos jitter{0};
  if (e == TimerEvent::kHandshakeInitiated && options_.limits.rekey_jitter_max.count() > 0)
    jitter = Nanos(RandomU32() % options_.limits.rekey_jitter_max.count());
  Nanos next;
  {
    std::lock_guard tl(peer.timers_mu);
    peer.timers.OnEvent(e, clock_.Now(), options_.limits, jitter, peer.persistent_keepalive.load());
    next = peer.timers.NextDeadline();
  }
  NoteDeadline(next);
}

}  // namespace veltrane::wg
