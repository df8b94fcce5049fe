#pragma once
// A remote peer: its handshake, keypairs, endpoint, queues and timers. The device drives it;
// each lock below guards the fields listed under it. Lock order: handshake_mu, keypairs_mu,
// then the device's index lock; staged_mu comes before keypairs_mu; the other locks are leaves.
#include <atomic>
#include <mutex>
#include <optional>

#include "wireguard/buffers.h"
#include "wireguard/cookie.h"
#include "wireguard/keypair.h"
#include "wireguard/noise.h"
#include "wireguard/queue.h"
#include "wireguard/timers.h"

namespace veltrane::wg {

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(const Key& public_key, const Clock& clock) : public_key(public_key), cookies(clock) {
    handshake.remote_static = public_key;
    cookies.SetRemoteKey(public_key);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const Key public_key;

  std::mutex handshake_mu;
  Handshake handshake;
  Nanos last_sent_initiation = Nanos::min();

  CookieGenerator cookies;  // has its own lock

  std::mutex keypairs_mu;
  KeypairSlots keypairs;

  std::mutex endpoint_mu;
  std::optional<Endpoint> endpoint;

  std::mutex staged_mu;
  Ring<PacketBuf> staged;  // plaintext waiting for a usable keypair

  std::mutex out_mu;
  Ring<Batch*> out_queue;  // encryption in flight, in send order
  bool out_flushing = false;

  std::mutex in_mu;
  Ring<Batch*> in_queue;  // decryption in flight, in arrival order
  bool in_flushing = false;

  std::mutex timers_mu;
  PeerTimers timers;

  std::atomic<uint16_t> persistent_keepalive{0};
  std::atomic<bool> sent_lastminute_handshake{false};
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_wall_ns{0};
  // Datagrams to this peer that the system refused to send (a route or firewall in the way);
  // EMSGSIZE is not among them (DeviceCounters::send_too_big).
  std::atomic<uint64_t> send_failures{0};
  std::atomic<bool> removed{false};
  // The path toward the endpoint: the outer MTU the system has learnt for it (0: none known)
  // and the largest inner packet that fits it (0: no limit below the TUN's MTU).
  std::atomic<int> path_mtu{0};
  std::atomic<int> inner_mtu{0};
  std::atomic<int64_t> path_mtu_checked{0};  // clock time of the last look, in nanoseconds
  std::atomic<size_t> largest_sent{0};       // largest datagram sent since that look

  std::optional<Endpoint> GetEndpoint() {
    std::lock_guard lock(endpoint_mu);
    return endpoint;
  }
};

}  // namespace veltrane::wg
