// Device lifecycle, configuration, the peer table and the index table.
#include "wireguard/device.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "wireguard/messages.h"

namespace veltrane::wg {
namespace {
std::string KeyId(const Key& k) { return std::string(k.begin(), k.end()); }

size_t IoBatch(size_t asked) { return std::clamp<size_t>(asked, 1, Device::kMaxIoBatch); }

unsigned CryptoWorkers(int configured) {
  if (configured >= 0) return static_cast<unsigned>(configured);
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  return cpus <= 2 ? 0 : cpus;
}

size_t MaxPlaintext(const DeviceOptions& o, const Tun& tun) {
  if (o.max_plaintext) return o.max_plaintext;
  return CarriedForMtu(tun.Mtu());
}

// Every stage may hold a full batch at once (the TUN reader, each bind socket's receiver, the
// crypto workers' queue and the in-order stages behind them): four batches of each reader
// keep them all busy.
size_t FlowingBuffers(size_t read_batch, size_t receive_batch) {
  return 4 * (read_batch + 2 * receive_batch);
}

// On top of those, peers waiting for a handshake hold at most a quarter as much, and at least
// one peer's full share. With an explicit cap, a fifth of it.
size_t StagedBudget(const DeviceOptions& o, size_t read_batch, size_t receive_batch) {
  if (o.max_buffers) return o.max_buffers / 5;
  return std::max(FlowingBuffers(read_batch, receive_batch) / 4, o.max_staged + read_batch);
}

size_t PoolCap(const DeviceOptions& o, size_t read_batch, size_t receive_batch) {
  if (o.max_buffers) return o.max_buffers;
  return FlowingBuffers(read_batch, receive_batch) + StagedBudget(o, read_batch, receive_batch);
}
}  // namespace

Device::Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, DeviceOptions options)
    : options_(std::move(options)),
      trace_gate_(options_.trace ? &options_.trace->gate() : &kTraceOff),
      trace_threshold_(options_.trace ? options_.trace->threshold() : 1),
      capture_gate_(options_.capture ? &options_.capture->gate() : &kTraceOff),
      capture_threshold_(options_.capture ? options_.capture->threshold() : 1),
      clock_(*options_.clock),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      read_batch_(IoBatch(tun_->BatchSize())),
      crypto_workers_(CryptoWorkers(options_.crypto_workers)),
      receive_batch_(IoBatch(bind_->BatchSize())),
      seen_mtu_(tun_->Mtu()),
      carried_(MaxPlaintext(options_, *tun_)),
      pool_(BufferSizeFor(carried_.load()), PoolCap(options_, read_batch_, receive_batch_)),
      staged_budget_(StagedBudget(options_, read_batch_, receive_batch_)),
      cookie_checker_(clock_),
      rate_limiter_(clock_),
      crypto_queue_(4096),
      handshake_queue_(options_.handshake_queue) {
  for (unsigned w = 0; w < crypto_workers_; ++w) threads_.emplace_back(&Device::WorkerLoop, this);
  threads_.emplace_back(&Device::HandshakeLoop, this);
  threads_.emplace_back(&Device::TunReaderLoop, this);
  if (options_.run_timer_thread) threads_.emplace_back(&Device::TimerLoop, this);
  std::lock_guard lock(config_mu_);
  if (Status st = RebindLocked(0)) Log(LogLevel::kError, "bind: " + st.message);
}

Device::~Device() { Close(); }

void Device::Close() {
  std::lock_guard lock(config_mu_);
  if (closed_.exchange(true)) return;
  tun_->Close();
  bind_->Close();
  handshake_queue_.Close();
  crypto_queue_.Close();
  {
    std::lock_guard tl(timer_mu_);
    timer_cv_.notify_all();
  }
  for (auto& t : receivers_) t.join();
  for (auto& t : threads_) t.join();
  receivers_.clear();
  threads_.clear();
  // Nothing runs any more: hand back whatever is still queued.
  std::shared_lock pl(peers_mu_);
  for (auto& peer : peer_order_) {
    DropStaged(*peer);
    while (!peer->out_queue.empty()) pool_.PutBatch(peer->out_queue.pop_front());
    while (!peer->in_queue.empty()) pool_.PutBatch(peer->in_queue.pop_front());
  }
  std::lock_guard cl(closed_mu_);
  closed_cv_.notify_all();
}

void Device::Wait() {
  std::unique_lock lock(closed_mu_);
  closed_cv_.wait(lock, [&] { return closed_.load() || tun_gone_.load(); });
}

void Device::Log(LogLevel level, std::string_view text) const {
  if (options_.log) options_.log(level, text);
}

Status Device::Apply(const DeviceConfig& change) {
  std::lock_guard lock(config_mu_);
  if (closed_) return Status::Fail(ENODEV, "device is closed");
  return ApplyLocked(change);
}

Status Device::ApplyLocked(const DeviceConfig& change) {
  if (change.private_key)
    if (Status st = SetPrivateKeyLocked(*change.private_key)) return st;
  if (change.listen_port && *change.listen_port != listen_port_.load())
    if (Status st = RebindLocked(*change.listen_port)) return st;
  if (change.fwmark) {
    fwmark_ = *change.fwmark;
    if (Status st = bind_->SetMark(*change.fwmark)) return st;
  }
  if (change.replace_peers) {
    std::vector<std::shared_ptr<Peer>> all;
    {
      std::shared_lock pl(peers_mu_);
      all = peer_order_;
    }
    for (auto& p : all) RemovePeerLocked(p);
  }
  Key own_public;
  {
    std::shared_lock il(identity_mu_);
    own_public = identity_.public_key;
  }
  for (const PeerConfig& pc : change.peers) {
    if (pc.protocol_version && *pc.protocol_version != 1)
      return Status::Fail(EPROTONOSUPPORT, "unsupported protocol version");
    std::shared_ptr<Peer> peer = LookupPeer(pc.public_key);
    if (pc.remove) {
      if (peer) RemovePeerLocked(peer);
      continue;
    }
    if (!peer) {
      if (pc.update_only) continue;
      // A peer with our own key could only ever talk to itself.
      if (ConstantTimeEqual(pc.public_key, own_public)) continue;
      peer = NewPeerLocked(pc.public_key);
    }
    if (pc.preshared_key) {
      std::lock_guard hl(peer->handshake_mu);
      peer->handshake.preshared_key = *pc.preshared_key;
    }
    if (pc.endpoint) {
      std::lock_guard el(peer->endpoint_mu);
      peer->endpoint = *pc.endpoint;
    }
    {
      std::unique_lock pl(peers_mu_);
      if (pc.replace_allowed_ips) allowed_ips_.RemoveByPeer(peer.get());
      for (const IpPrefix& p : pc.allowed_ips) allowed_ips_.Insert(p, peer.get());
      for (const IpPrefix& p : pc.remove_allowed_ips) allowed_ips_.Remove(p, peer.get());
    }
    if (pc.persistent_keepalive) {
      uint16_t before = peer->persistent_keepalive.exchange(*pc.persistent_keepalive);
      // Turning it on starts the session right away, so the peer can reach us.
      if (before == 0 && *pc.persistent_keepalive != 0 && peer->GetEndpoint()) SendKeepalive(*peer);
    }
  }
  return Status::Ok();
}

Status Device::SetPrivateKeyLocked(const Key& key) {
  StaticIdentity fresh;
  if (!IsZero(key)) {
    fresh.private_key = key;
    fresh.public_key = PublicKeyOf(key);
    fresh.has_key = true;
  }
  {
    std::unique_lock il(identity_mu_);
    if (identity_.has_key == fresh.has_key &&
        ConstantTimeEqual(identity_.private_key, fresh.private_key))
      return Status::Ok();
    identity_ = fresh;
  }
  cookie_checker_.SetLocalKey(fresh.public_key);
  if (fresh.has_key)
    if (auto self = LookupPeer(fresh.public_key)) RemovePeerLocked(self);
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::shared_lock pl(peers_mu_);
    all = peer_order_;
  }
  for (auto& p : all) {
    {
      std::lock_guard hl(p->handshake_mu);
      DropIndex(p->handshake.local_index);
      p->handshake.ClearSession();
      PrecomputeStaticStatic(p->handshake, fresh);
    }
    // Sessions agreed under the old key end with it: the next packet starts a handshake with
    // the new one. The previous session stays for what is still in flight to us.
    std::lock_guard kl(p->keypairs_mu);
    for (auto* slot : {&p->keypairs.current, &p->keypairs.next}) {
      if (*slot) DropIndex((*slot)->local_index);
      slot->reset();
    }
  }
  return Status::Ok();
}

Status Device::RebindLocked(uint16_t port) {
  if (!up_) {  // remembered; the sockets open when the interface comes up
    listen_port_ = port;
    return Status::Ok();
  }
  bind_->Close();
  socket_open_ = false;
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  std::vector<ReceiveFn> fns;
  uint16_t bound = 0;
  if (Status st = bind_->Open(port, &bound, &fns)) {
    // Keep listening where we were rather than going deaf.
    fns.clear();
    if (listen_port_ != 0 && !bind_->Open(listen_port_, &bound, &fns)) {
      socket_open_ = true;
      for (auto& fn : fns) receivers_.emplace_back(&Device::ReceiveLoop, this, std::move(fn));
    }
    return st;
  }
  socket_open_ = true;
  listen_port_ = bound;
  if (uint32_t mark = fwmark_.load()) bind_->SetMark(mark);
  for (auto& fn : fns) receivers_.emplace_back(&Device::ReceiveLoop, this, std::move(fn));
  return Status::Ok();
}

std::shared_ptr<Peer> Device::NewPeerLocked(const Key& public_key) {
  auto peer = std::make_shared<Peer>(public_key, clock_);
  // The staged ring grows when the peer first has to wait for a handshake: reserving its
  // whole share (about 18 KB) up front would dominate the memory of an idle peer.
  peer->out_queue.reserve(64);
  peer->in_queue.reserve(64);
  StaticIdentity id;
  {
    std::shared_lock il(identity_mu_);
    id = identity_;
  }
  {
    std::lock_guard hl(peer->handshake_mu);
    PrecomputeStaticStatic(peer->handshake, id);
    peer->handshake.latest_timestamp = RecalledTimestamp(public_key);
  }
  std::unique_lock pl(peers_mu_);
  peers_[KeyId(public_key)] = peer;
  peer_order_.push_back(peer);
  return peer;
}

void Device::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  peer->removed = true;
  {
    std::unique_lock pl(peers_mu_);
    allowed_ips_.RemoveByPeer(peer.get());
    peers_.erase(KeyId(peer->public_key));
    std::erase(peer_order_, peer);
  }
  Tai64n latest;
  {
    std::lock_guard hl(peer->handshake_mu);
    latest = peer->handshake.latest_timestamp;
  }
  RememberTimestamp(peer->public_key, latest);
  ZeroKeyMaterial(*peer);
  {
    std::lock_guard tl(peer->timers_mu);
    peer->timers.StopAll();
  }
  DropStaged(*peer);
}

void Device::RememberTimestamp(const Key& public_key, const Tai64n& latest) {
  if (IsZero(latest)) return;
  std::lock_guard tl(timestamps_mu_);
  auto [it, fresh] = removed_timestamps_.try_emplace(KeyId(public_key), latest);
  if (!fresh) {
    if (latest > it->second) it->second = latest;
    return;
  }
  removed_order_.push_back(it->first);
  // Only configuration removes peers, so the bound is reached only by churning through
  // thousands of distinct keys; the oldest removal is forgotten first.
  if (removed_order_.size() > kRememberedTimestamps) {
    removed_timestamps_.erase(removed_order_.front());
    removed_order_.pop_front();
  }
}

Tai64n Device::RecalledTimestamp(const Key& public_key) {
  std::lock_guard tl(timestamps_mu_);
  auto it = removed_timestamps_.find(KeyId(public_key));
  return it == removed_timestamps_.end() ? Tai64n{} : it->second;
}

std::shared_ptr<Peer> Device::LookupPeer(const Key& public_key) const {
  std::shared_lock pl(peers_mu_);
  auto it = peers_.find(KeyId(public_key));
  return it == peers_.end() ? nullptr : it->second;
}

uint32_t Device::RegisterIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock il(index_mu_);
  for (;;) {
    uint32_t idx = RandomU32();
    if (idx == 0 || index_.count(idx)) continue;
    index_.emplace(idx, IndexEntry{peer, nullptr});
    return idx;
  }
}

void Device::SetIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock il(index_mu_);
  auto it = index_.find(index);
  if (it != index_.end()) it->second.keypair = kp;
}

void Device::DropIndex(uint32_t index) {
  if (index == 0) return;
  std::unique_lock il(index_mu_);
  index_.erase(index);
}

std::optional<Device::IndexEntry> Device::LookupIndex(uint32_t index) const {
  std::shared_lock il(index_mu_);
  auto it = index_.find(index);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void Device::ZeroKeyMaterial(Peer& peer) {
  {
    std::lock_guard hl(peer.handshake_mu);
    DropIndex(peer.handshake.local_index);
    peer.handshake.ClearSession();
  }
  std::lock_guard kl(peer.keypairs_mu);
  for (auto* slot : {&peer.keypairs.current, &peer.keypairs.previous, &peer.keypairs.next}) {
    if (*slot) DropIndex((*slot)->local_index);
    slot->reset();
  }
}

DeviceState Device::State() const {
  DeviceState st;
  {
    std::shared_lock il(identity_mu_);
    if (identity_.has_key) {
      st.private_key = identity_.private_key;
      st.public_key = identity_.public_key;
    }
  }
  st.listen_port = listen_port_.load();
  st.fwmark = fwmark_.load();
  st.socket_open = socket_open_.load();
  st.dropped_too_big = counters_.dropped_too_big.load();
  std::shared_lock pl(peers_mu_);
  for (const auto& peer : peer_order_) {
    PeerState ps;
    ps.public_key = peer->public_key;
    {
      std::lock_guard hl(peer->handshake_mu);
      ps.preshared_key = peer->handshake.preshared_key;
    }
    ps.endpoint = peer->GetEndpoint();
    ps.persistent_keepalive = peer->persistent_keepalive.load();
    ps.allowed_ips = allowed_ips_.EntriesFor(peer.get());
    int64_t ns = peer->last_handshake_wall_ns.load();
    ps.last_handshake_sec = ns / 1'000'000'000;
    ps.last_handshake_nsec = ns % 1'000'000'000;
    ps.rx_bytes = peer->rx_bytes.load();
    ps.tx_bytes = peer->tx_bytes.load();
    ps.path_mtu = peer->path_mtu.load();
    ps.send_failures = peer->send_failures.load(std::memory_order_relaxed);
    st.peers.push_back(std::move(ps));
  }
  return st;
}

}  // namespace veltrane::wg
