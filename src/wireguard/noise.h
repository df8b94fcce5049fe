#pragma once
// The Noise IKpsk2 handshake as the protocol uses it: initiation, response and the derivation
// of the transport keys. The functions are pure over a Handshake record; the caller holds the
// lock of the peer that owns it and supplies indices and time.
#include <array>
#include <cstdint>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"

namespace veltrane::wg {

struct StaticIdentity {
  Key private_key{};
  Key public_key{};
  bool has_key = false;
  ~StaticIdentity() { SecureZero(private_key); }
};

struct Handshake {
  enum class State : uint8_t {
    kZeroed,
    kInitiationCreated,
    kInitiationConsumed,
    kResponseCreated,
    kResponseConsumed
  };
  State state = State::kZeroed;
  // Identity of the remote side; kept across handshakes.
  Key remote_static{};
  Key preshared_key{};
  Key precomputed_static_static{};  // DH(local static, remote static); zero when unusable
  // Per-handshake state.
  Hash hash{};
  Hash chaining_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  // Replay and flood protection of received initiations.
  Tai64n latest_timestamp{};
  Nanos last_initiation_consumed = Nanos::min();

  // Forgets the per-handshake state, keeping identity and replay protection.
  void ClearSession();
  ~Handshake() {
    ClearSession();
    SecureZero(preshared_key);
    SecureZero(precomputed_static_static);
  }
};

// The timestamp an initiation carries for a wall-clock time: rounded down to the smallest
// interval between two accepted initiations, so that it tells the network nothing finer about
// our clock than the protocol needs.
Tai64n InitiationTimestamp(Nanos wall);

// Recomputes the static-static secret after either static key changed.
void PrecomputeStaticStatic(Handshake& hs, const StaticIdentity& local);

// Initiator: writes an initiation without its MACs into out.
bool CreateInitiation(Handshake& hs, const StaticIdentity& local, uint32_t local_index,
                      const Tai64n& timestamp, uint8_t (&out)[kInitiationSize]);

// Responder, first stage: authenticates the initiator's static key with no peer state.
struct InitiationScan {
  Hash hash{};
  Hash chaining_key{};
  Key remote_ephemeral{};
  Key remote_static{};
  uint32_t sender = 0;
  std::array<uint8_t, 28> sealed_timestamp{};
  ~InitiationScan();
};
bool ScanInitiation(const StaticIdentity& local, std::span<const uint8_t> msg, InitiationScan* out);

// Responder, second stage, with the initiator's Handshake locked.
enum class InitiationVerdict { kAccepted, kInvalid, kReplayed, kFlood };
InitiationVerdict AcceptInitiation(Handshake& hs, const InitiationScan& scan, Nanos now);

// Responder: writes a response without its MACs into out.
bool CreateResponse(Handshake& hs, uint32_t local_index, uint8_t (&out)[kResponseSize]);

// Initiator: consumes a response addressed to hs.local_index; hs is unchanged on failure.
bool ConsumeResponse(Handshake& hs, const StaticIdentity& local, std::span<const uint8_t> msg);

struct SessionKeys {
  Key send{};
  Key recv{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
  ~SessionKeys();
};
// Derives the transport keys of a completed handshake and clears its session state.
bool DeriveSession(Handshake& hs, SessionKeys* out);

}  // namespace veltrane::wg
