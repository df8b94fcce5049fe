/*
 * Drives controllerConnectionStateMachine through its five event methods and checks the state it
 * ends in, what it publishes and logs, and how long it pauses. A recording publisher and a fake
 * clock are handed to the machine, so pauses of minutes cost no real time and can be compared
 * exactly. For the table test, pathTo() gives the events that bring a fresh machine into the start
 * state, and fire() delivers both those and the event under test. Separate tests cover error codes
 * and retry pauses, which depend on a longer history of events.
 */
#include "controller/connection_state.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::controller {
namespace {

using namespace std::chrono_literals;

// Publications as the front end would see them.
struct RecordingPublisher : StatePublisher {
  std::vector<int> states;
  std::vector<std::pair<int, std::string>> errors;
  void PublishState(ControllerConnectionStateEnum s) override { states.push_back(s); }
  void PublishError(int code, const Error& e) override { errors.emplace_back(code, e.text()); }
};

// Time that only moves when the machine pauses; records every pause.
struct FakeClock : PauseClock {
  // Starts away from the epoch, so a default-constructed time_point lies in the past and is not
  // equal to now.
  Clock::time_point t = Clock::time_point{} + 1000s;
  std::vector<std::chrono::milliseconds> pauses;
  Clock::time_point now() override { return t; }
  // Jumps to the deadline instead of waiting. A deadline already passed leaves the time alone but
  // is still recorded, as 0 ms, so a test can tell a call without a wait from no call.
  void sleep_until(Clock::time_point d) override {
    auto p = std::chrono::duration_cast<std::chrono::milliseconds>(d - t);
    pauses.push_back(p < 0ms ? 0ms : p);
    if (d > t) t = d;
  }
};

// The values index the name arrays in the table test and in caseName, so the order must match in
// all three places.
enum Event { kAttempt, kEstablishedEv, kRecoverable, kNonRecoverable, kGraceful };

Error fire(controllerConnectionStateMachine& m, Event ev, const ConnectionError& e) {
  switch (ev) {
    case kAttempt: return m.startedConnectionAttempt();
    case kEstablishedEv: return m.connectionEstablished();
    case kRecoverable: return m.recoverableErrorThrown(e);
    case kNonRecoverable: return m.nonRecoverableErrorThrown(e);
    case kGraceful: return m.onGracefulConnectionShutdown();
  }
  return {};
}

// Event sequences that lead from a fresh machine into each state.
std::vector<Event> pathTo(ControllerConnectionStateEnum s) {
  // Failed and Retrying are reached through Established, because during Establishing the same
  // error events lead back to NotEstablished or leave the state as it is.
  switch (s) {
    case kNotEstablished: return {};
    case kEstablishing: return {kAttempt};
    case kEstablished: return {kAttempt, kEstablishedEv};
    case kFailed: return {kAttempt, kEstablishedEv, kNonRecoverable};
    case kRetrying: return {kAttempt, kEstablishedEv, kRecoverable};
  }
  return {};
}

// The fields tell three outcomes apart: a transition is published, an ignored event has neither
// publication nor error, and a refused one has an error text and keeps the state.
struct TransitionCase {
  ControllerConnectionStateEnum from;
  Event event;
  ControllerConnectionStateEnum to;
  bool published;       // a transition happened (possibly to the same state)
  std::string error;    // "" for none
};

class TransitionTable : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(TransitionTable, MovesPublishesAndRefusesAsTheTableSays) {
  const auto& c = GetParam();
  RecordingPublisher pub;
  FakeClock clock;
  controllerConnectionStateMachine m(pub, clock);
  const WebSocketError ws{kWsReceiverClosed, Error("Receiver channel closed")};
  for (Event ev : pathTo(c.from)) ASSERT_FALSE(fire(m, ev, ws));
  ASSERT_EQ(m.state(), c.from);
  // Counted after the path, so publications of the set-up events do not mix with those of the
  // event under test.
  const auto before = pub.states.size();

  testing_support::LogCapture log;
  Error err = fire(m, c.event, ws);
  EXPECT_EQ(err ? err.text() : "", c.error);
  if (err) {
    static const char* names[] = {"startedConnectionAttempt", "connectionEstablished",
                                  "recoverableErrorThrown", "nonRecoverableErrorThrown",
                                  "onGracefulConnectionShutdown"};
    // A refusal is both returned and logged; the log line puts the method's name in front of the
    // same text.
    EXPECT_TRUE(log.contains(std::string("ERROR: controllerConnectionStateMachine - Error processing ") +
                             names[c.event] + "(): " + c.error));
  }
  EXPECT_EQ(m.state(), c.to);
  if (c.published) {
    ASSERT_EQ(pub.states.size(), before + 1);
    EXPECT_EQ(pub.states.back(), c.to);
  } else {
    EXPECT_EQ(pub.states.size(), before);
  }
}

// For connectionEstablished and Failed this gives "Invalid state error - Received
// connectionEstablished() while in Failed state", which has to match the machine's text exactly.
std::string inv(const char* ev, const char* st) {
  return std::string("Invalid state error - Received ") + ev + "() while in " + st + " state";
}

// Gives names such as Retrying_Graceful; GoogleTest requires them to be unique and free of spaces
// and punctuation. The states array is indexed by the enum's value, and slot 0 is blank.
std::string caseName(const ::testing::TestParamInfo<TransitionCase>& info) {
  static const char* states[] = {"", "NotEstablished", "Establishing", "Established", "Failed", "Retrying"};
  static const char* events[] = {"Attempt", "Established", "Recoverable", "NonRecoverable", "Graceful"};
  return std::string(states[info.param.from]) + "_" + events[info.param.event];
}

// One row for each pair of five states and five events. Retrying with a recoverable error is the
// only row that publishes while staying in its state, and a new attempt from Failed goes to
// Retrying, not to Establishing.
INSTANTIATE_TEST_SUITE_P(
    AllStatesAllEvents, TransitionTable,
    ::testing::Values(
        TransitionCase{kNotEstablished, kAttempt, kEstablishing, true, ""},
        TransitionCase{kNotEstablished, kEstablishedEv, kNotEstablished, false,
                       inv("connectionEstablished", "NotEstablished")},
        TransitionCase{kNotEstablished, kRecoverable, kNotEstablished, false,
                       inv("recoverableErrorThrown", "NotEstablished")},
        TransitionCase{kNotEstablished, kNonRecoverable, kNotEstablished, false,
                       inv("nonRecoverableErrorThrown", "NotEstablished")},
        TransitionCase{kNotEstablished, kGraceful, kNotEstablished, false, ""},
        TransitionCase{kEstablishing, kAttempt, kEstablishing, false, ""},
        TransitionCase{kEstablishing, kEstablishedEv, kEstablished, true, ""},
        TransitionCase{kEstablishing, kRecoverable, kEstablishing, false, ""},
        TransitionCase{kEstablishing, kNonRecoverable, kNotEstablished, true, ""},
        TransitionCase{kEstablishing, kGraceful, kNotEstablished, true, ""},
        TransitionCase{kEstablished, kAttempt, kEstablished, false,
                       inv("startedConnectionAttempt", "Established")},
        TransitionCase{kEstablished, kEstablishedEv, kEstablished, false, ""},
        TransitionCase{kEstablished, kRecoverable, kRetrying, true, ""},
        TransitionCase{kEstablished, kNonRecoverable, kFailed, true, ""},
        TransitionCase{kEstablished, kGraceful, kNotEstablished, true, ""},
        TransitionCase{kFailed, kAttempt, kRetrying, true, ""},
        TransitionCase{kFailed, kEstablishedEv, kFailed, false,
                       inv("connectionEstablished", "Failed")},
        TransitionCase{kFailed, kRecoverable, kFailed, false,
                       inv("recoverableErrorThrown", "Failed")},
        TransitionCase{kFailed, kNonRecoverable, kFailed, false, ""},
        TransitionCase{kFailed, kGraceful, kNotEstablished, true, ""},
        TransitionCase{kRetrying, kAttempt, kRetrying, false, ""},
        TransitionCase{kRetrying, kEstablishedEv, kEstablished, true, ""},
        TransitionCase{kRetrying, kRecoverable, kRetrying, true, ""},
        TransitionCase{kRetrying, kNonRecoverable, kFailed, true, ""},
        TransitionCase{kRetrying, kGraceful, kNotEstablished, true, ""}),
    caseName);

TEST(ConnectionStateMachine, PublishesVeltraneErrorsByStateAndCause) {
  struct Case {
    std::vector<Event> path;
    ConnectionError err;
    std::vector<int> codes;
  };
  const WebSocketError dns{kWsNameNotResolved, Error("no such host")};
  const WebSocketError refused{kWsConnectionRefused, Error("connection refused")};
  const WebSocketError other{kWsConnectFailed, Error("tls")};
  // Before a connection is established, a non-recoverable error gets a code by its cause: 2 for an
  // unresolved name, 5 for a refused connection, 3 for the general connect failure, and none if it
  // is no websocket error. Losing an established connection gives 4, and only once: in the last
  // case the second error arrives in Retrying and adds nothing.
  const std::vector<Case> cases = {
      {{kAttempt, kNonRecoverable}, dns, {2}},
      {{kAttempt, kNonRecoverable}, refused, {5}},
      {{kAttempt, kNonRecoverable}, other, {3}},
      {{kAttempt, kNonRecoverable}, Error("not a websocket error"), {}},
      {{kAttempt, kRecoverable}, other, {}},
      {{kAttempt, kEstablishedEv, kRecoverable}, other, {4}},
      {{kAttempt, kEstablishedEv, kNonRecoverable}, other, {4}},
      {{kAttempt, kEstablishedEv, kRecoverable, kRecoverable}, other, {4}},
  };
  for (const auto& c : cases) {
    RecordingPublisher pub;
    FakeClock clock;
    controllerConnectionStateMachine m(pub, clock);
    for (Event ev : c.path) fire(m, ev, c.err);
    std::vector<int> codes;
    for (auto& [code, text] : pub.errors) {
      codes.push_back(code);
      EXPECT_EQ(text, c.err.text());
    }
    EXPECT_EQ(codes, c.codes) << "error " << c.err.text() << " after " << c.path.size() << " events";
  }
}

TEST(ConnectionStateMachine, RetryPausesDoubleToFiveMinutesAndResetAfterLogin) {
  RecordingPublisher pub;
  FakeClock clock;
  controllerConnectionStateMachine m(pub, clock);
  const WebSocketError lost{kWsReceiverClosed, Error("Receiver channel closed")};
  const WebSocketError dialFailed{kWsConnectFailed, Error("dial")};
  ASSERT_FALSE(m.startedConnectionAttempt());
  ASSERT_FALSE(m.connectionEstablished());
  // From Established and Retrying the pause is taken inside recoverableErrorThrown, so this loss
  // already records one and the seven rounds below add one each.
  ASSERT_FALSE(m.recoverableErrorThrown(lost));  // Retrying: 5 s
  for (int i = 0; i < 7; ++i) {
    ASSERT_FALSE(m.startedConnectionAttempt());
    ASSERT_FALSE(m.recoverableErrorThrown(dialFailed));
  }
  using S = std::chrono::seconds;
  // Doubling 160 would give 320, which the five-minute cap cuts to 300.
  std::vector<std::chrono::milliseconds> want = {S(5),  S(10),  S(20),  S(40),
                                                 S(80), S(160), S(300), S(300)};
  EXPECT_EQ(clock.pauses, want);
  // Every re-entry of Retrying publishes the state again.
  EXPECT_EQ(std::count(pub.states.begin(), pub.states.end(), kRetrying), 8);

  ASSERT_FALSE(m.startedConnectionAttempt());
  ASSERT_FALSE(m.connectionEstablished());
  m.resetRetryInterval();  // the login succeeded
  ASSERT_FALSE(m.recoverableErrorThrown(lost));
  // The pause stood at 300 s before the reset; the next loss starts over at 5 s.
  EXPECT_EQ(clock.pauses.back(), S(5));
}

TEST(ConnectionStateMachine, FailedEstablishingAttemptsAreSpacedByTheRetryPause) {
  RecordingPublisher pub;
  FakeClock clock;
  controllerConnectionStateMachine m(pub, clock);
  const WebSocketError tls{kWsConnectFailed, Error("certificate verify failed")};
  ASSERT_FALSE(m.startedConnectionAttempt());  // first attempt: at once
  EXPECT_TRUE(clock.pauses.empty());
  // While Establishing, the failure itself does not wait; the pause is taken in the
  // startedConnectionAttempt that follows.
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(m.recoverableErrorThrown(tls));
    ASSERT_FALSE(m.startedConnectionAttempt());
  }
  using S = std::chrono::seconds;
  EXPECT_EQ(clock.pauses, (std::vector<std::chrono::milliseconds>{S(5), S(10), S(20), S(40)}));
  // The states and publications are unchanged: still Establishing, one publication only.
  EXPECT_EQ(m.state(), kEstablishing);
  EXPECT_EQ(pub.states, std::vector<int>{kEstablishing});
  EXPECT_TRUE(pub.errors.empty());

  // A failure that itself took longer than the pause does not wait again.
  ASSERT_FALSE(m.recoverableErrorThrown(tls));
  // The step after 40 s would be 80 s, so moving on by 100 s puts the deadline 20 s in the past,
  // and the fake clock records 0.
  clock.t += S(100);
  ASSERT_FALSE(m.startedConnectionAttempt());
  EXPECT_EQ(clock.pauses.back(), std::chrono::milliseconds(0));

  // An attempt that got through is not held back, and a login resets the pause.
  ASSERT_FALSE(m.connectionEstablished());
  m.resetRetryInterval();
  ASSERT_FALSE(m.onGracefulConnectionShutdown());
  // After a reset and a graceful shutdown the next attempt must not call the clock's sleep at all:
  // even a deadline already passed would add a 0 to the list and change the count.
  const auto n = clock.pauses.size();
  ASSERT_FALSE(m.startedConnectionAttempt());
  EXPECT_EQ(clock.pauses.size(), n);
  ASSERT_FALSE(m.recoverableErrorThrown(tls));
  ASSERT_FALSE(m.startedConnectionAttempt());
  EXPECT_EQ(clock.pauses.back(), S(5));
}

}  // namespace
}  // namespace veltrane::controller
