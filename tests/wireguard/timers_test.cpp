// The per-peer timer state machine on its own: which events arm, re-arm and cancel which
// timers, and what expiry asks the device to do.
#include "wireguard/timers.h"

#include <gtest/gtest.h>

namespace veltrane::wg {
namespace {

struct TimersFixture : ::testing::Test {
  PeerTimers t;
  ProtocolLimits lim;
  Nanos now{1000s};
  void Event(TimerEvent e, uint16_t keepalive = 0) { t.OnEvent(e, now, lim, Nanos(100ms), keepalive); }
  TimerAction At(Nanos later) { return t.Expire(now + later, lim); }
};

TEST_F(TimersFixture, DataSentWithoutAnswerStartsANewHandshake) {
  Event(TimerEvent::kDataSent);
  EXPECT_EQ(t.NextDeadline(), now + lim.keepalive_timeout + lim.rekey_timeout);
  Event(TimerEvent::kDataSent);  // not pushed back by more data
  EXPECT_EQ(t.NextDeadline(), now + 15s);
  EXPECT_EQ(At(14s), TimerAction::kNone);
  EXPECT_EQ(At(15s), TimerAction::kNewHandshake);
  Event(TimerEvent::kDataSent);
  Event(TimerEvent::kAnyAuthenticatedPacketReceived);  // the answer cancels it
  EXPECT_EQ(t.NextDeadline(), PeerTimers::kOff);
}

TEST_F(TimersFixture, KeepaliveAfterDataReceivedUnlessWeSentSomething) {
  Event(TimerEvent::kDataReceived);
  Event(TimerEvent::kDataReceived);  // asks for another keepalive after this one
  EXPECT_EQ(At(10s), TimerAction::kSendKeepalive);
  EXPECT_EQ(t.NextDeadline(), now + 20s);
  Event(TimerEvent::kAnyAuthenticatedPacketSent);
  EXPECT_EQ(t.NextDeadline(), PeerTimers::kOff);
}

TEST_F(TimersFixture, RetransmitsUpToTheAttemptBudgetThenGivesUp) {
  Event(TimerEvent::kHandshakeInitiated);
  EXPECT_EQ(t.NextDeadline(), now + lim.rekey_timeout + 100ms);
  for (int i = 0; i < lim.max_timer_handshakes(); ++i) {
    ASSERT_EQ(At(6s), TimerAction::kRetransmitHandshake) << i;
    Event(TimerEvent::kHandshakeInitiated);
  }
  TimerAction last = At(6s);
  EXPECT_TRUE(Has(last, TimerAction::kGiveUpHandshake));
  EXPECT_EQ(t.NextDeadline(), now + 6s + 3 * lim.reject_after_time);  // keys zeroed later
  Event(TimerEvent::kHandshakeComplete);
  EXPECT_EQ(t.handshake_attempts(), 0);
}

TEST_F(TimersFixture, SessionDerivedZeroesKeysAfterThreeRejectTimes) {
  Event(TimerEvent::kSessionDerived);
  EXPECT_EQ(At(539s), TimerAction::kNone);
  EXPECT_EQ(At(540s), TimerAction::kZeroKeyMaterial);
}

TEST_F(TimersFixture, PersistentKeepaliveFollowsTraffic) {
  Event(TimerEvent::kAnyAuthenticatedPacketTraversal, 25);
  EXPECT_EQ(At(24s), TimerAction::kNone);
  EXPECT_EQ(At(25s), TimerAction::kPersistentKeepalive);
  Event(TimerEvent::kAnyAuthenticatedPacketTraversal, 0);
  EXPECT_EQ(t.NextDeadline(), PeerTimers::kOff);
}

}  // namespace
}  // namespace veltrane::wg
