#include "wgctrl/key.h"

#include <gtest/gtest.h>

namespace veltrane::wgctrl {
namespace {

// RFC 7748 section 6.1: Alice's key pair.
constexpr char kAlicePrivHex[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr char kAlicePubHex[] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

TEST(Key, DerivesPublicKeyAsRfc7748) {
  auto [priv, err] = ParseHexKey(kAlicePrivHex);
  ASSERT_FALSE(err) << err.text();
  auto [pub, err2] = priv.PublicKey();
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(pub.Hex(), kAlicePubHex);
}

TEST(Key, Base64MatchesWgToolText) {
  // A key pair as printed by `wg genkey | tee /dev/stderr | wg pubkey`.
  auto [priv, err] = ParseKey("CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLFA=");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(priv.Hex(), "08a3f78b7a6343b602a62b9fd2f7d04883e5a2954cf1528bfc2d4e03df692c50");
  EXPECT_EQ(priv.Base64(), "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLFA=");
  auto [pub, err2] = priv.PublicKey();
  ASSERT_FALSE(err2);
  EXPECT_EQ(pub.Base64(), "FJaqjirXaRmztFPGDERX0gPSiiChA0dWpQxOxueBVhk=");
}

TEST(Key, Base64RoundTripsEveryByteValue) {
  for (int start = 0; start < 256; start += 32) {
    Key::Bytes b{};
    for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    Key k(b);
    std::string text = k.Base64();
    ASSERT_EQ(text.size(), 44u);
    auto [back, err] = ParseKey(text);
    ASSERT_FALSE(err) << text;
    EXPECT_EQ(back, k);
    auto [hex_back, err2] = ParseHexKey(k.Hex());
    ASSERT_FALSE(err2);
    EXPECT_EQ(hex_back, k);
  }
}

// Keys stored by other encoders may set the two unused bits of the last character; they spell
// the same key and must keep working.
TEST(Key, TheUnusedBitsOfTheLastCharacterAreIgnored) {
  const std::string canonical = "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLFA=";
  auto [want, err] = ParseKey(canonical);
  ASSERT_FALSE(err);
  for (const char* c : {"CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLFB=", "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLFC=",
                        "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLFD="}) {
    auto [k, e] = ParseKey(c);
    ASSERT_FALSE(e) << c << ": " << e.text();
    EXPECT_EQ(k, want) << c;
    EXPECT_EQ(k.Base64(), canonical) << "written back the canonical way";
  }
}

TEST(Key, RejectsBadText) {
  const char* cases[] = {
      "",
      "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLFA",     // 43: no padding
      "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLFA==",   // 45
      "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLFAA",    // 44 without '='
      "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL_C1OA99pLFA=",    // URL alphabet
      "CKP3i3pjQ7YCpiuf0vfQSIPl=pVM8VKL/C1OA99pLFA=",    // '=' inside
      "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99pLF\n=",   // newline
      "CKP3i3pjQ7YCpiuf0vfQSIPlopVM8VKL/C1OA99p==A=",
  };
  for (const char* c : cases) {
    EXPECT_TRUE(ParseKey(c).second) << "accepted: " << c;
  }
  const char* hex_cases[] = {
      "",
      "08a3f78b7a6343b602a62b9fd2f7d04883e5a2954cf1528bfc2d4e03df692c5",    // 63
      "08a3f78b7a6343b602a62b9fd2f7d04883e5a2954cf1528bfc2d4e03df692c500",  // 65
      "08a3f78b7a6343b602a62b9fd2f7d04883e5a2954cf1528bfc2d4e03df692cg0",   // 'g'
      "08a3f78b7a6343b602a62b9fd2f7d04883e5a2954cf1528bfc2d4e03df692c 0",   // blank
  };
  for (const char* c : hex_cases) {
    EXPECT_TRUE(ParseHexKey(c).second) << "accepted: " << c;
  }
  EXPECT_FALSE(ParseHexKey("08A3F78B7A6343B602A62B9FD2F7D04883E5A2954CF1528BFC2D4E03DF692C50").second);
}

TEST(Key, GeneratedPrivateKeysAreClampedAndDistinct) {
  auto [a, err] = Key::GeneratePrivate();
  auto [b, err2] = Key::GeneratePrivate();
  ASSERT_FALSE(err);
  ASSERT_FALSE(err2);
  EXPECT_NE(a, b);
  for (const Key& k : {a, b}) {
    EXPECT_EQ(k.bytes()[0] & 7, 0);
    EXPECT_EQ(k.bytes()[31] & 0xc0, 0x40);
  }
  EXPECT_TRUE(Key().IsZero());
  EXPECT_FALSE(a.IsZero());
}

}  // namespace
}  // namespace veltrane::wgctrl
