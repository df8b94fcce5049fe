// MAC1/MAC2 and the cookie exchange between a responder's checker and an initiator's generator.
#include "wireguard/cookie.h"

#include <gtest/gtest.h>

#include <vector>

#include "wireguard/messages.h"

namespace veltrane::wg {
namespace {

struct CookieFixture : ::testing::Test {
  ManualClock clock;
  Key responder_public = PublicKeyOf(GeneratePrivateKey());
  CookieChecker checker{clock};
  CookieGenerator generator{clock};
  Endpoint source = *Endpoint::Parse("192.0.2.1:51820");
  std::vector<uint8_t> msg = std::vector<uint8_t>(kInitiationSize, 0);

  void SetUp() override {
    checker.SetLocalKey(responder_public);
    generator.SetRemoteKey(responder_public);
    StoreLe32(msg.data(), kMessageInitiation);
    StoreLe32(msg.data() + 4, 0xabcdef01);
    for (size_t i = 8; i < 116; ++i) msg[i] = static_cast<uint8_t>(i);
  }
  // Answers msg with a cookie reply and feeds it to the generator.
  bool RoundTrip() {
    uint8_t reply[kCookieReplySize];
    checker.CreateReply(msg, source, reply);
    EXPECT_EQ(LoadLe32(reply + cookie_reply::kReceiver), 0xabcdef01u);
    return generator.ConsumeReply(reply);
  }
};

TEST_F(CookieFixture, Mac1BindsTheMessageToTheResponderKey) {
  generator.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_FALSE(checker.CheckMac2(msg, source));  // no cookie yet
  msg[20] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(msg));
  CookieGenerator other(clock);
  other.SetRemoteKey(PublicKeyOf(GeneratePrivateKey()));
  msg[20] ^= 1;
  other.AddMacs(msg);
  EXPECT_FALSE(checker.CheckMac1(msg));
}

TEST_F(CookieFixture, CookieReplyEnablesMac2ForThatSourceOnly) {
  generator.AddMacs(msg);
  ASSERT_TRUE(RoundTrip());
  generator.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, source));
  EXPECT_FALSE(checker.CheckMac2(msg, *Endpoint::Parse("192.0.2.1:51821")));
  EXPECT_FALSE(checker.CheckMac2(msg, *Endpoint::Parse("192.0.2.2:51820")));
}

TEST_F(CookieFixture, ReplyNeedsAMessageSentWithMacsAndIsTakenOnce) {
  EXPECT_FALSE(RoundTrip());  // nothing sent yet
  generator.AddMacs(msg);
  uint8_t reply[kCookieReplySize];
  checker.CreateReply(msg, source, reply);
  uint8_t tampered[kCookieReplySize];
  std::memcpy(tampered, reply, sizeof reply);
  tampered[40] ^= 1;
  EXPECT_FALSE(generator.ConsumeReply(tampered));
  EXPECT_TRUE(generator.ConsumeReply(reply));
  EXPECT_FALSE(generator.ConsumeReply(reply));
}

TEST_F(CookieFixture, CookiesExpireWithTheSecret) {
  generator.AddMacs(msg);
  ASSERT_TRUE(RoundTrip());
  clock.Advance(kCookieRefreshTime + 1s);
  generator.AddMacs(msg);  // the generator's cookie is too old: MAC2 is zero
  EXPECT_FALSE(checker.CheckMac2(msg, source));
  EXPECT_TRUE(std::all_of(msg.end() - 16, msg.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(CookieFixture, WrongSizesAreRefused) {
  generator.AddMacs(msg);
  std::vector<uint8_t> shorter(msg.begin(), msg.end() - 1);
  EXPECT_FALSE(checker.CheckMac1(shorter));
  EXPECT_FALSE(checker.CheckMac2(shorter, source));
  EXPECT_FALSE(generator.ConsumeReply(shorter));
}

}  // namespace
}  // namespace veltrane::wg
