// Known-answer tests of the primitives: RFC 7748, RFC 8439, RFC 7693 and HMAC-BLAKE2s.
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wireguard/hex.h"

namespace veltrane::wg {
namespace {
using test::Hex;
using test::ToArray;
using test::Unhex;

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The high bit of the u-coordinate is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's private key with Bob's public key.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    Key shared;
    ASSERT_TRUE(X25519(shared, ToArray<Key>(c.scalar), ToArray<Key>(c.u)));
    EXPECT_EQ(Hex(shared), c.out);
  }
}

TEST(X25519, PublicKeysOfRfc7748Section6) {
  EXPECT_EQ(Hex(PublicKeyOf(ToArray<Key>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(PublicKeyOf(ToArray<Key>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(X25519, LowOrderPointGivesNoSecret) {
  Key shared;
  Key zero{};
  EXPECT_FALSE(X25519(shared, GeneratePrivateKey(), zero));
  Key one{};
  one[0] = 1;
  EXPECT_FALSE(X25519(shared, GeneratePrivateKey(), one));
}

TEST(X25519, GeneratedKeysAgreeAndAreClamped) {
  Key a = GeneratePrivateKey(), b = GeneratePrivateKey();
  EXPECT_EQ(a[0] & 7, 0);
  EXPECT_EQ(a[31] & 0xc0, 0x40);
  Key s1, s2;
  ASSERT_TRUE(X25519(s1, a, PublicKeyOf(b)));
  ASSERT_TRUE(X25519(s2, b, PublicKeyOf(a)));
  EXPECT_EQ(s1, s2);
}

const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";
const char* kSunscreenSealed =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69d"
    "a92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
    "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691";

TEST(ChaChaPoly, Rfc8439AeadVector) {
  Key key = ToArray<Key>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = ToArray<std::array<uint8_t, 12>>("070000004041424344454647");
  auto ad = Unhex("50515253c0c1c2c3c4c5c6c7");
  std::string pt = kSunscreen;
  std::vector<uint8_t> out(pt.size() + 16);
  AeadSealNonce(out, key, nonce, Bytes(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()), ad);
  EXPECT_EQ(Hex(out), kSunscreenSealed);
}

TEST(ChaChaPoly, ProtocolNonceIsLittleEndianCounterAfterFourZeros) {
  // The RFC vector's nonce is 07000000 4041424344454647; with a constant of zero the protocol
  // nonce for counter c is 00000000 || le64(c). Check round trip and the position of the counter.
  Key key = ToArray<Key>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = ToArray<std::array<uint8_t, 12>>("000000000807060504030201");
  std::vector<uint8_t> pt = {1, 2, 3, 4, 5}, a(21), b(21);
  AeadSealNonce(a, key, nonce, pt, {});
  AeadSeal(b, key, 0x0102030405060708ull, pt, {});
  EXPECT_EQ(a, b);
  std::vector<uint8_t> back(5);
  EXPECT_TRUE(AeadOpen(back, key, 0x0102030405060708ull, b, {}));
  EXPECT_EQ(back, pt);
  b[3] ^= 1;
  EXPECT_FALSE(AeadOpen(back, key, 0x0102030405060708ull, b, {}));
}

TEST(ChaChaPoly, TransportKeyMatchesOneShotAcrossManyPackets) {
  Key key;
  RandomBytes(key);
  TransportKey tk(key);
  for (uint64_t counter = 0; counter < 50; ++counter) {
    std::vector<uint8_t> buf(counter * 7 + 16);
    for (size_t i = 0; i < buf.size() - 16; ++i) buf[i] = static_cast<uint8_t>(i + counter);
    std::vector<uint8_t> plain(buf.begin(), buf.end() - 16);
    tk.Seal(buf.data(), counter, buf.data(), plain.size());
    std::vector<uint8_t> ref(buf.size());
    AeadSeal(ref, key, counter, plain, {});
    ASSERT_EQ(buf, ref) << counter;
    ASSERT_TRUE(tk.Open(buf.data(), counter, buf.data(), buf.size()));
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    ASSERT_FALSE(tk.Open(buf.data(), counter + 1, ref.data(), ref.size()));
  }
}

TEST(XChaChaPoly, RoundTripAndTamper) {
  Key key;
  RandomBytes(key);
  std::array<uint8_t, 24> nonce;
  RandomBytes(nonce);
  std::vector<uint8_t> pt(32, 7), ad = {9, 9}, sealed(48), back(32);
  XAeadSeal(sealed, key, nonce, pt, ad);
  EXPECT_TRUE(XAeadOpen(back, key, nonce, sealed, ad));
  EXPECT_EQ(back, pt);
  ad[0] = 8;
  EXPECT_FALSE(XAeadOpen(back, key, nonce, sealed, ad));
}

Bytes Str(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Blake2s, Rfc7693AndKeyedVectors) {
  EXPECT_EQ(Hex(Blake2s({Str("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are concatenated.
  EXPECT_EQ(Blake2s({Str("a"), Str("bc")}), Blake2s({Str("abc")}));
  std::vector<uint8_t> key(32), in(64);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 64; ++i) in[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Hex(Blake2sKeyed32(key, in)),
            "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4");
  std::string k32(32, 'k');
  EXPECT_EQ(Hex(Blake2sMac16(Str(k32), {Str("hel"), Str("lo")})), "1c58b50d7347bf4effbdf24df827a767");
}

TEST(HmacBlake2s, Vectors) {
  EXPECT_EQ(Hex(HmacBlake2s(Str("key"), {Str("The quick brown fox jumps over the lazy dog")})),
            "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Hex(HmacBlake2s(key, {})), "e2641d24dfa8dd89e8cb77f1cdc77d8c006e5bebdfc4d6a3a3a6f8d5b7586fb0");
}

TEST(Kdf, OutputsChainAsHkdfExpand) {
  Hash ck;
  RandomBytes(ck);
  std::vector<uint8_t> input = {1, 2, 3};
  Hash a, b, c, a1;
  Kdf(ck, input, &a, &b, &c);
  Kdf(ck, input, &a1);
  Hash prk = HmacBlake2s(ck, {input});
  const uint8_t one = 1, two = 2, three = 3;
  EXPECT_EQ(a, HmacBlake2s(prk, {Bytes(&one, 1)}));
  EXPECT_EQ(b, HmacBlake2s(prk, {a, Bytes(&two, 1)}));
  EXPECT_EQ(c, HmacBlake2s(prk, {b, Bytes(&three, 1)}));
  EXPECT_EQ(a, a1);
}

TEST(Tai64n, OrdersBytewiseWithTime) {
  EXPECT_EQ(Hex(MakeTai64n(0, 0)), "400000000000000a00000000");
  auto a = MakeTai64n(1700000000, 999999999), b = MakeTai64n(1700000001, 0);
  EXPECT_LT(a, b);
  EXPECT_LT(MakeTai64n(5, 1), MakeTai64n(5, 2));
}

TEST(ConstantTime, CompareAndZero) {
  std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  EXPECT_FALSE(ConstantTimeEqual(a, Bytes(b.data(), 2)));
  SecureZero(a.data(), a.size());
  EXPECT_TRUE(IsZero(a));
}

}  // namespace
}  // namespace veltrane::wg
