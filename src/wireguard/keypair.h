#pragma once
// Transport keypairs of a session and the three slots a peer keeps: current (used to send),
// previous (still accepted on receive) and next (derived as responder, not yet confirmed by
// the initiator's first packet).
#include <atomic>
#include <cstdint>
#include <memory>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/replay.h"

namespace veltrane::wg {

struct Keypair {
  Keypair(const Key& send_key, const Key& recv_key, bool initiator_, uint32_t local,
          uint32_t remote, Nanos now)
      : send(send_key), recv(recv_key), initiator(initiator_), local_index(local),
        remote_index(remote), created(now) {}

  TransportKey send;
  TransportKey recv;
  const bool initiator;
  const uint32_t local_index;
  const uint32_t remote_index;
  const Nanos created;
  std::atomic<uint64_t> send_counter{0};
  // Touched only by the peer's in-order receive stage.
  ReplayWindow replay;
};

struct KeypairSlots {
  std::shared_ptr<Keypair> current, previous, next;
};

}  // namespace veltrane::wg
