#pragma once
// A WireGuard device: moves packets between a Tun and a Bind through its peers.
//
// Threads: one TUN reader, one receiver per bind socket, one handshake thread, a pool of
// crypto workers and (unless a test drives time itself) one timer thread. The send and receive
// flows, and how they keep each peer's packet order while encrypting on several threads, are
// described at the top of send.cpp and receive.cpp.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/bind.h"
#include "wireguard/buffers.h"
#include "wireguard/clock.h"
#include "wireguard/config.h"
#include "wireguard/constants.h"
#include "wireguard/cookie.h"
#include "wireguard/icmp_too_big.h"
#include "wireguard/device_options.h"
#include "wireguard/peer.h"
#include "wireguard/queue.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/send_failures.h"
#include "wireguard/trace_hooks.h"
#include "wireguard/tun.h"

namespace veltrane::wg {

class Device {
 public:
  static constexpr size_t kCryptoBatch = 128;  // packets per unit of crypto work
  static constexpr size_t kMaxIoBatch = 1024;  // cap on what a Tun or Bind may ask for
  // Removed peers whose latest initiation timestamp the device still remembers.
  static constexpr size_t kRememberedTimestamps = 4096;


  // Takes both platform sides and starts the threads. The bind opens on the configured
  // listen port (0 until set) at once.
  Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a change set, in the order of the UAPI protocol. Thread-safe; serialised.
  Status Apply(const DeviceConfig& change);
  // The configuration and statistics as the UAPI reports them. Thread-safe.
  DeviceState State() const;

  // Fires every expired timer now. Thread-safe.
  void RunTimers();
  // Treats the device as under load regardless of its queue (tests of the cookie path).
  void ForceUnderLoad(bool on) { force_under_load_.store(on); }

  // Follows the interface's administrative state: down closes the UDP sockets, up opens them
  // again on the configured port. A device starts up. Thread-safe; serialised with Apply.
  void SetUp(bool up);

  // Stops every thread and closes the Tun and the Bind. Idempotent.
  void Close();
  bool closed() const { return closed_.load(); }
  // Blocks until the device is closed or its Tun has gone (reads report it closed); the
  // owner then calls Close.
  void Wait();

  const DeviceCounters& counters() const { return counters_; }
  uint16_t listen_port() const { return listen_port_.load(); }

 private:
  friend class DeviceInternals;
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };
  struct HandshakeWork {
    std::array<uint8_t, kInitiationSize> msg;
    size_t size;
    Endpoint source;
  };

  // device.cpp: configuration, peers, indices
  Status ApplyLocked(const DeviceConfig& change);
  Status SetPrivateKeyLocked(const Key& key);
  Status RebindLocked(uint16_t port);
  std::shared_ptr<Peer> NewPeerLocked(const Key& public_key);
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer);
  // Keeps a removed peer's latest accepted initiation timestamp; a peer re-added later with
  // the same key starts from it, so initiations recorded before the removal stay replays.
  void RememberTimestamp(const Key& public_key, const Tai64n& latest);
  Tai64n RecalledTimestamp(const Key& public_key);
  std::shared_ptr<Peer> LookupPeer(const Key& public_key) const;
  uint32_t RegisterIndex(const std::shared_ptr<Peer>& peer);
  void SetIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp);
  void DropIndex(uint32_t index);
  std::optional<IndexEntry> LookupIndex(uint32_t index) const;
  void ZeroKeyMaterial(Peer& peer);
  void Log(LogLevel level, std::string_view text) const;

  // send.cpp
  void TunReaderLoop();
  // Fills the empty slots of bufs from the pool, the buffers still held first; false once the
  // device is closed. *size is the size of the buffers held: when the pool's has changed they
  // all go back and the new ones take their places.
  bool RefillBuffers(std::vector<uint8_t*>& bufs, size_t* have, size_t* size);
  // lone_read: the packets are the whole of a read of one packet, which may then be
  // encrypted and sent on the calling thread (send.cpp).
  void StagePackets(Peer& peer, std::span<PacketBuf> packets, bool lone_read);
  void TrimStaged(Peer& peer, size_t keep);
  void SendStaged(Peer& peer, bool lone_read = false);
  void SendKeepalive(Peer& peer);
  void SendInitiation(Peer& peer, bool is_retry);
  // device_link_state.cpp: once the socket is open, the handshakes of peers whose packets
  // wait for one.
  void StartWaitingHandshakes();
  void EncryptBatch(Batch& batch);
  void FlushOutbound(Peer& peer);
  void SendHandshakeMessage(Peer& peer, std::span<uint8_t> msg);
  void TimerEvent_(Peer& peer, TimerEvent e);
  void DropStaged(Peer& peer);
  // send_failures.cpp: every datagram leaves through here; a failure is counted and logged,
  // and counted for peer too when the datagrams are peer's.
  Status SendTo(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to, Peer* peer = nullptr);
  // packet_size.cpp: the size rules of inner packets
  // The MSS limits (IPv4, IPv6) for SYNs to or from peer: the tunnel's MTU, or the peer's path.
  std::pair<uint16_t, uint16_t> MssLimits(const Peer& peer) const;
  // A TUN packet larger than peer's path takes: true when it was answered with ICMP (and must
  // be dropped); false when it goes anyway (no DF: the outer datagram is fragmented).
  bool AnswerTooBig(const uint8_t* pkt, size_t len, int inner_mtu);
  void NoteSendTooBig(const Status& st);
  // The largest packet the device carries follows the TUN's MTU (at least 1500, at most the
  // largest IP packet), or grows to at_least for a packet the TUN has handed over; the buffer
  // pool is resized to match. Cheap to ask when nothing changed (MtuChanged).
  bool MtuChanged() const {
    return tun_->Mtu() != seen_mtu_.load(std::memory_order_relaxed);
  }
  void FollowMtu(size_t at_least = 0);
  // A packet of `size` bytes dropped for being longer than the buffers: counted, and logged at
  // most once per interval.
  void NoteDroppedTooBig(size_t size);
  // After a send to peer: at most once a second, reads the path MTU toward ep the system
  // knows, and probes it with a datagram of the largest size sent since the last look.
  void RefreshPathMtu(Peer& peer, const Endpoint& ep);

  // receive.cpp
  void ReceiveLoop(ReceiveFn fn);
  void HandshakeLoop();
  void HandleHandshake(HandshakeWork& work, bool under_load);
  void HandleInitiation(HandshakeWork& work);
  void HandleResponse(HandshakeWork& work);
  void DecryptBatch(Batch& batch);
  void FlushInbound(Peer& peer);
  bool UnderLoad();

  // Whether the trace wants packets now: one load and a branch.
  bool Tracing() const {
    return trace_gate_->load(std::memory_order_relaxed) >= trace_threshold_;
  }
  // Whether the capture wants the TUN's plaintext packets now: one load and a branch.
  bool Capturing() const {
    return capture_gate_->load(std::memory_order_relaxed) >= capture_threshold_;
  }

  // device_timers.cpp
  void TimerLoop();
  void NoteDeadline(Nanos deadline);
  void WorkerLoop();

  const DeviceOptions options_;
  static inline const std::atomic<int> kTraceOff{0};
  const std::atomic<int>* const trace_gate_;  // the trace's gate, or kTraceOff
  const int trace_threshold_;
  const std::atomic<int>* const capture_gate_;  // the capture's gate, or kTraceOff
  const int capture_threshold_;
  const Clock& clock_;
  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  const size_t read_batch_;     // packets per Tun read
  const unsigned crypto_workers_;  // 0: the reading threads seal and open themselves
  const size_t receive_batch_;  // datagrams per bind receive call
  std::mutex carry_mu_;           // serialises FollowMtu
  std::atomic<int> seen_mtu_;     // the TUN's MTU the carried size last followed
  std::atomic<size_t> carried_;   // the largest plaintext packet the buffers take now
  BufferPool pool_;
  const size_t staged_budget_;           // pool buffers that staged queues may hold in all
  std::atomic<size_t> staged_total_{0};  // buffers held in all peers' staged queues
  DeviceCounters counters_;

  std::mutex config_mu_;  // serialises Apply, SetUp and Close
  bool up_ = true;        // guarded by config_mu_; while false the bind stays closed
  std::atomic<bool> socket_open_{false};  // the bind is open (written under config_mu_)
  SendFailureReport send_failures_;

  mutable std::shared_mutex identity_mu_;  // guards identity_
  StaticIdentity identity_;

  mutable std::shared_mutex peers_mu_;  // guards peers_ and allowed_ips_
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;  // by raw public key
  std::vector<std::shared_ptr<Peer>> peer_order_;                // in order of creation
  AllowedIps allowed_ips_;

  std::mutex timestamps_mu_;  // guards removed_timestamps_ and its order
  std::unordered_map<std::string, Tai64n> removed_timestamps_;  // by raw public key
  std::deque<std::string> removed_order_;  // oldest first; bounds the map

  mutable std::shared_mutex index_mu_;  // guards index_
  std::unordered_map<uint32_t, IndexEntry> index_;

  CookieChecker cookie_checker_;
  RateLimiter rate_limiter_;
  TooBigLimiter too_big_limiter_;
  std::atomic<int64_t> send_too_big_logged_{0};  // clock time of the last such log line
  std::atomic<int64_t> too_big_logged_{0};  // clock time of the last line about packets too big
  std::atomic<uint64_t> too_big_unreported_{0};  // such drops since that line
  std::atomic<size_t> too_big_largest_{0};       // and the largest of them
  std::atomic<bool> force_under_load_{false};
  std::atomic<int64_t> under_load_until_{0};

  std::atomic<uint16_t> listen_port_{0};
  std::atomic<uint32_t> fwmark_{0};

  WorkQueue<Batch*> crypto_queue_;
  WorkQueue<std::unique_ptr<HandshakeWork>> handshake_queue_;

  std::mutex timer_mu_;  // guards timer_wake_ and wakes the timer thread
  std::condition_variable timer_cv_;
  Nanos timer_wake_ = PeerTimers::kOff;

  std::atomic<bool> closed_{false};
  std::atomic<bool> tun_gone_{false};
  std::mutex closed_mu_;  // pairs with closed_cv_ for Wait
  std::condition_variable closed_cv_;
  std::vector<std::thread> receivers_;
  std::vector<std::thread> threads_;
};

}  // namespace veltrane::wg
