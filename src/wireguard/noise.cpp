// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with the protocol's prologue and message layout.
//
//   initiator                                   responder
//   e, es, s, ss, {timestamp}        ->
//                                    <-         e, ee, se, psk, {}
#include "wireguard/noise.h"

#include <array>
#include <cstring>
#include <string_view>

#include "wireguard/messages.h"

namespace veltrane::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes View(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct InitialState {
  Hash chaining_key;
  Hash hash;
  InitialState() {
    chaining_key = Blake2s({View(kConstruction)});
    hash = Blake2s({chaining_key, View(kIdentifier)});
  }
};

const InitialState& Initial() {
  static const InitialState s;
  return s;
}

// Zeroes the given arrays when the scope ends, whichever way it ends.
template <class... A>
class ScopedWipe {
 public:
  explicit ScopedWipe(A&... a) : parts_{Part{a.data(), sizeof a}...} {}
  ~ScopedWipe() {
    for (const Part& p : parts_) SecureZero(p.ptr, p.size);
  }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  struct Part {
    void* ptr;
    size_t size;
  };
  std::array<Part, sizeof...(A)> parts_;
};

void MixHash(Hash& h, Bytes data) { h = Blake2s({h, data}); }

void MixKey(Hash& ck, Bytes input) { Kdf(ck, input, &ck); }

// Mixes a DH result into the chaining key and returns the next message key.
bool MixDh(Hash& ck, Key* key, const Key& priv, const Key& pub) {
  Key shared;
  Hash k;
  ScopedWipe wipe(shared, k);
  if (!X25519(shared, priv, pub)) return false;
  Kdf(ck, shared, &ck, &k);
  std::memcpy(key->data(), k.data(), k.size());
  return true;
}

// Mixes the preshared key: chaining key, a hash input and the message key.
void MixPsk(Hash& ck, Hash& h, Key* key, const Key& psk) {
  Hash tau, k;
  Kdf(ck, psk, &ck, &tau, &k);
  MixHash(h, tau);
  std::memcpy(key->data(), k.data(), k.size());
  SecureZero(tau);
  SecureZero(k);
}

}  // namespace

void Handshake::ClearSession() {
  state = State::kZeroed;
  SecureZero(hash);
  SecureZero(chaining_key);
  SecureZero(local_ephemeral);
  SecureZero(remote_ephemeral);
  local_index = 0;
  remote_index = 0;
}

InitiationScan::~InitiationScan() {
  SecureZero(hash);
  SecureZero(chaining_key);
}

SessionKeys::~SessionKeys() {
  SecureZero(send);
  SecureZero(recv);
}

Tai64n InitiationTimestamp(Nanos wall) {
  const int64_t ns = wall.count();
  const int64_t secs = ns / 1'000'000'000;
  const int64_t frac = ns % 1'000'000'000;
  const int64_t step = kHandshakeInitiationRate.count();
  return MakeTai64n(secs, static_cast<uint32_t>(frac - frac % step));
}

void PrecomputeStaticStatic(Handshake& hs, const StaticIdentity& local) {
  if (!local.has_key || !X25519(hs.precomputed_static_static, local.private_key, hs.remote_static))
    SecureZero(hs.precomputed_static_static);
}

bool CreateInitiation(Handshake& hs, const StaticIdentity& local, uint32_t local_index,
                      const Tai64n& timestamp, uint8_t (&out)[kInitiationSize]) {
  if (!local.has_key || IsZero(hs.precomputed_static_static)) return false;
  std::memset(out, 0, sizeof out);
  StoreLe32(out, kMessageInitiation);
  StoreLe32(out + initiation::kSender, local_index);

  Hash ck = Initial().chaining_key;
  Hash h = Blake2s({Initial().hash, hs.remote_static});
  Key eph = GeneratePrivateKey();
  Key key;
  Hash k2;
  ScopedWipe wipe(ck, h, eph, key, k2);
  Key eph_pub = PublicKeyOf(eph);
  std::memcpy(out + initiation::kEphemeral, eph_pub.data(), kKeySize);
  MixKey(ck, eph_pub);
  MixHash(h, eph_pub);

  if (!MixDh(ck, &key, eph, hs.remote_static)) return false;
  AeadSeal(MutBytes(out + initiation::kStatic, initiation::kStaticSealed), key, 0,
           local.public_key, h);
  MixHash(h, Bytes(out + initiation::kStatic, initiation::kStaticSealed));

  Kdf(ck, hs.precomputed_static_static, &ck, &k2);
  std::memcpy(key.data(), k2.data(), kKeySize);
  AeadSeal(MutBytes(out + initiation::kTimestamp, initiation::kTimestampSealed), key, 0,
           timestamp, h);
  MixHash(h, Bytes(out + initiation::kTimestamp, initiation::kTimestampSealed));

  hs.chaining_key = ck;
  hs.hash = h;
  hs.local_ephemeral = eph;
  hs.local_index = local_index;
  hs.state = Handshake::State::kInitiationCreated;
  return true;
}

bool ScanInitiation(const StaticIdentity& local, std::span<const uint8_t> msg, InitiationScan* out) {
  if (!local.has_key || msg.size() != kInitiationSize ||
      MessageTypeOf(msg) != kMessageInitiation)
    return false;
  const uint8_t* m = msg.data();
  Hash ck = Initial().chaining_key;
  Hash h = Blake2s({Initial().hash, local.public_key});
  Key key;
  ScopedWipe wipe(ck, h, key);
  Key eph_pub;
  std::memcpy(eph_pub.data(), m + initiation::kEphemeral, kKeySize);
  MixKey(ck, eph_pub);
  MixHash(h, eph_pub);

  if (!MixDh(ck, &key, local.private_key, eph_pub)) return false;
  Key remote_static;
  Bytes sealed_static(m + initiation::kStatic, initiation::kStaticSealed);
  if (!AeadOpen(remote_static, key, 0, sealed_static, h)) return false;
  MixHash(h, sealed_static);

  out->chaining_key = ck;
  out->hash = h;
  out->remote_ephemeral = eph_pub;
  out->remote_static = remote_static;
  out->sender = LoadLe32(m + initiation::kSender);
  std::memcpy(out->sealed_timestamp.data(), m + initiation::kTimestamp, initiation::kTimestampSealed);
  return true;
}

InitiationVerdict AcceptInitiation(Handshake& hs, const InitiationScan& scan, Nanos now) {
  if (IsZero(hs.precomputed_static_static)) return InitiationVerdict::kInvalid;
  Hash ck = scan.chaining_key;
  Hash h = scan.hash;
  Hash k;
  Key key;
  ScopedWipe wipe(ck, h, k, key);
  Kdf(ck, hs.precomputed_static_static, &ck, &k);
  std::memcpy(key.data(), k.data(), kKeySize);
  Tai64n timestamp;
  if (!AeadOpen(timestamp, key, 0, scan.sealed_timestamp, h)) return InitiationVerdict::kInvalid;
  MixHash(h, scan.sealed_timestamp);

  // Only a strictly newer timestamp may start a handshake, and not too often.
  if (std::memcmp(timestamp.data(), hs.latest_timestamp.data(), timestamp.size()) <= 0)
    return InitiationVerdict::kReplayed;
  if (hs.last_initiation_consumed != Nanos::min() &&
      now - hs.last_initiation_consumed < kHandshakeInitiationRate)
    return InitiationVerdict::kFlood;

  hs.chaining_key = ck;
  hs.hash = h;
  hs.remote_ephemeral = scan.remote_ephemeral;
  hs.remote_index = scan.sender;
  hs.latest_timestamp = timestamp;
  hs.last_initiation_consumed = now;
  hs.state = Handshake::State::kInitiationConsumed;
  return InitiationVerdict::kAccepted;
}

bool CreateResponse(Handshake& hs, uint32_t local_index, uint8_t (&out)[kResponseSize]) {
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  std::memset(out, 0, sizeof out);
  StoreLe32(out, kMessageResponse);
  StoreLe32(out + response::kSender, local_index);
  StoreLe32(out + response::kReceiver, hs.remote_index);

  Hash ck = hs.chaining_key;
  Hash h = hs.hash;
  Key eph = GeneratePrivateKey();
  Key unused, key;
  ScopedWipe wipe(ck, h, eph, unused, key);
  Key eph_pub = PublicKeyOf(eph);
  std::memcpy(out + response::kEphemeral, eph_pub.data(), kKeySize);
  MixKey(ck, eph_pub);
  MixHash(h, eph_pub);

  if (!MixDh(ck, &unused, eph, hs.remote_ephemeral) || !MixDh(ck, &unused, eph, hs.remote_static))
    return false;
  MixPsk(ck, h, &key, hs.preshared_key);
  AeadSeal(MutBytes(out + response::kEmpty, 16), key, 0, {}, h);
  MixHash(h, Bytes(out + response::kEmpty, 16));

  hs.chaining_key = ck;
  hs.hash = h;
  hs.local_index = local_index;
  hs.state = Handshake::State::kResponseCreated;
  return true;
}

bool ConsumeResponse(Handshake& hs, const StaticIdentity& local, std::span<const uint8_t> msg) {
  if (hs.state != Handshake::State::kInitiationCreated || msg.size() != kResponseSize ||
      MessageTypeOf(msg) != kMessageResponse ||
      LoadLe32(msg.data() + response::kReceiver) != hs.local_index)
    return false;
  const uint8_t* m = msg.data();
  Hash ck = hs.chaining_key;
  Hash h = hs.hash;
  Key unused, key;
  ScopedWipe wipe(ck, h, unused, key);
  Key eph_pub;
  std::memcpy(eph_pub.data(), m + response::kEphemeral, kKeySize);
  MixKey(ck, eph_pub);
  MixHash(h, eph_pub);
  if (!MixDh(ck, &unused, hs.local_ephemeral, eph_pub) ||
      !MixDh(ck, &unused, local.private_key, eph_pub))
    return false;
  MixPsk(ck, h, &key, hs.preshared_key);
  uint8_t nothing[1];
  if (!AeadOpen(MutBytes(nothing, 0), key, 0, Bytes(m + response::kEmpty, 16), h)) return false;
  MixHash(h, Bytes(m + response::kEmpty, 16));

  hs.chaining_key = ck;
  hs.hash = h;
  hs.remote_ephemeral = eph_pub;
  hs.remote_index = LoadLe32(m + response::kSender);
  hs.state = Handshake::State::kResponseConsumed;
  return true;
}

bool DeriveSession(Handshake& hs, SessionKeys* out) {
  bool initiator;
  if (hs.state == Handshake::State::kResponseConsumed)
    initiator = true;
  else if (hs.state == Handshake::State::kResponseCreated)
    initiator = false;
  else
    return false;
  Hash first, second;
  Kdf(hs.chaining_key, {}, &first, &second);
  std::memcpy(out->send.data(), (initiator ? first : second).data(), kKeySize);
  std::memcpy(out->recv.data(), (initiator ? second : first).data(), kKeySize);
  out->local_index = hs.local_index;
  out->remote_index = hs.remote_index;
  out->initiator = initiator;
  SecureZero(first);
  SecureZero(second);
  hs.ClearSession();
  return true;
}

}  // namespace veltrane::wg
