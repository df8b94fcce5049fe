// The handshake between two identities without a device: both sides derive matching keys,
// and every way an initiation or response can be wrong is refused.
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include "wireguard/messages.h"

namespace veltrane::wg {
namespace {

struct Side {
  StaticIdentity id;
  Handshake hs;  // the handshake with the other side
};

StaticIdentity MakeIdentity() {
  StaticIdentity id;
  id.private_key = GeneratePrivateKey();
  id.public_key = PublicKeyOf(id.private_key);
  id.has_key = true;
  return id;
}

struct Pair {
  Side a, b;
  Pair(const Key& psk_a, const Key& psk_b) {
    a.id = MakeIdentity();
    b.id = MakeIdentity();
    a.hs.remote_static = b.id.public_key;
    b.hs.remote_static = a.id.public_key;
    a.hs.preshared_key = psk_a;
    b.hs.preshared_key = psk_b;
    PrecomputeStaticStatic(a.hs, a.id);
    PrecomputeStaticStatic(b.hs, b.id);
  }
};

Tai64n Ts(int64_t s) { return MakeTai64n(s, 0); }

TEST(Noise, FullHandshakeDerivesMirroredKeys) {
  Key psk;
  RandomBytes(psk);
  Pair p(psk, psk);
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.a.hs, p.a.id, 0x11111111, Ts(100), init));
  EXPECT_EQ(MessageTypeOf(init), kMessageInitiation);
  EXPECT_EQ(LoadLe32(init + initiation::kSender), 0x11111111u);

  InitiationScan scan;
  ASSERT_TRUE(ScanInitiation(p.b.id, init, &scan));
  EXPECT_EQ(scan.remote_static, p.a.id.public_key);
  ASSERT_EQ(AcceptInitiation(p.b.hs, scan, Nanos(1s)), InitiationVerdict::kAccepted);
  uint8_t resp[kResponseSize];
  ASSERT_TRUE(CreateResponse(p.b.hs, 0x22222222, resp));
  EXPECT_EQ(LoadLe32(resp + response::kReceiver), 0x11111111u);

  ASSERT_TRUE(ConsumeResponse(p.a.hs, p.a.id, resp));
  SessionKeys ka, kb;
  ASSERT_TRUE(DeriveSession(p.a.hs, &ka));
  ASSERT_TRUE(DeriveSession(p.b.hs, &kb));
  EXPECT_TRUE(ka.initiator);
  EXPECT_FALSE(kb.initiator);
  EXPECT_EQ(ka.send, kb.recv);
  EXPECT_EQ(ka.recv, kb.send);
  EXPECT_NE(ka.send, ka.recv);
  EXPECT_EQ(ka.remote_index, 0x22222222u);
  EXPECT_EQ(kb.remote_index, 0x11111111u);
  // Deriving clears the handshake, so it cannot be derived twice.
  EXPECT_EQ(p.a.hs.state, Handshake::State::kZeroed);
  EXPECT_FALSE(DeriveSession(p.a.hs, &ka));
}

TEST(Noise, MismatchedPresharedKeyFailsAtTheResponse) {
  Key psk1{}, psk2{};
  psk2[0] = 1;
  Pair p(psk1, psk2);
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(CreateInitiation(p.a.hs, p.a.id, 1, Ts(100), init));
  InitiationScan scan;
  ASSERT_TRUE(ScanInitiation(p.b.id, init, &scan));
  ASSERT_EQ(AcceptInitiation(p.b.hs, scan, Nanos(1s)), InitiationVerdict::kAccepted);
  ASSERT_TRUE(CreateResponse(p.b.hs, 2, resp));
  EXPECT_FALSE(ConsumeResponse(p.a.hs, p.a.id, resp));
  EXPECT_EQ(p.a.hs.state, Handshake::State::kInitiationCreated);  // unchanged on failure
}

TEST(Noise, InitiationForSomeoneElseIsRejected) {
  Pair p(Key{}, Key{});
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.a.hs, p.a.id, 1, Ts(100), init));
  InitiationScan scan;
  EXPECT_FALSE(ScanInitiation(MakeIdentity(), init, &scan));
}

TEST(Noise, EveryFlippedBitOfAnInitiationIsRejected) {
  Pair p(Key{}, Key{});
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.a.hs, p.a.id, 1, Ts(100), init));
  // Bytes covered by the handshake (type, ephemeral, static, timestamp); the sender index and
  // the MACs are not authenticated by Noise itself.
  for (size_t byte = 0; byte < initiation::kMac1; ++byte) {
    if (byte >= initiation::kSender && byte < initiation::kEphemeral) continue;
    uint8_t bad[kInitiationSize];
    std::memcpy(bad, init, sizeof bad);
    bad[byte] ^= 0x04;
    InitiationScan scan;
    Handshake hs = p.b.hs;
    bool ok = ScanInitiation(p.b.id, bad, &scan) &&
              AcceptInitiation(hs, scan, Nanos(1s)) == InitiationVerdict::kAccepted;
    EXPECT_FALSE(ok) << "byte " << byte;
  }
}

TEST(Noise, ReplayedAndFloodingInitiationsAreRefused) {
  Pair p(Key{}, Key{});
  uint8_t first[kInitiationSize], second[kInitiationSize], third[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.a.hs, p.a.id, 1, Ts(100), first));
  ASSERT_TRUE(CreateInitiation(p.a.hs, p.a.id, 2, Ts(101), second));
  ASSERT_TRUE(CreateInitiation(p.a.hs, p.a.id, 3, Ts(102), third));
  auto accept = [&](const uint8_t* m, Nanos now) {
    InitiationScan scan;
    EXPECT_TRUE(ScanInitiation(p.b.id, std::span<const uint8_t>(m, kInitiationSize), &scan));
    return AcceptInitiation(p.b.hs, scan, now);
  };
  Nanos t0 = Nanos(10s);
  EXPECT_EQ(accept(second, t0), InitiationVerdict::kAccepted);
  EXPECT_EQ(accept(second, t0 + 1s), InitiationVerdict::kReplayed);
  EXPECT_EQ(accept(first, t0 + 1s), InitiationVerdict::kReplayed);  // older timestamp
  EXPECT_EQ(accept(third, t0 + 1ms), InitiationVerdict::kFlood);   // too soon after the last
  EXPECT_EQ(accept(third, t0 + 1s), InitiationVerdict::kAccepted);
}

TEST(Noise, ResponseMustAnswerOurInitiation) {
  Pair p(Key{}, Key{});
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(CreateInitiation(p.a.hs, p.a.id, 7, Ts(100), init));
  InitiationScan scan;
  ASSERT_TRUE(ScanInitiation(p.b.id, init, &scan));
  ASSERT_EQ(AcceptInitiation(p.b.hs, scan, Nanos(1s)), InitiationVerdict::kAccepted);
  ASSERT_TRUE(CreateResponse(p.b.hs, 8, resp));
  uint8_t wrong_index[kResponseSize];
  std::memcpy(wrong_index, resp, sizeof resp);
  StoreLe32(wrong_index + response::kReceiver, 9);
  EXPECT_FALSE(ConsumeResponse(p.a.hs, p.a.id, wrong_index));
  uint8_t flipped[kResponseSize];
  std::memcpy(flipped, resp, sizeof resp);
  flipped[response::kEmpty] ^= 1;
  EXPECT_FALSE(ConsumeResponse(p.a.hs, p.a.id, flipped));
  EXPECT_TRUE(ConsumeResponse(p.a.hs, p.a.id, resp));
  EXPECT_FALSE(ConsumeResponse(p.a.hs, p.a.id, resp));  // only once
}

TEST(Noise, NoInitiationWithoutUsableKeys) {
  Pair p(Key{}, Key{});
  uint8_t init[kInitiationSize];
  StaticIdentity none;
  EXPECT_FALSE(CreateInitiation(p.a.hs, none, 1, Ts(1), init));
  Handshake low_order;
  low_order.remote_static = Key{};  // all-zero public key: no static-static secret
  PrecomputeStaticStatic(low_order, p.a.id);
  EXPECT_FALSE(CreateInitiation(low_order, p.a.id, 1, Ts(1), init));
}

}  // namespace
}  // namespace veltrane::wg
