#include "controller/connection_state.h"

#include <cstdint>
#include <string>

#include "logging/logger.h"

namespace veltrane::controller {

namespace {

using logging::Debugf;
using logging::Errorf;

// The VeltraneError code for a connection that could not be established: 2 for a name that did
// not resolve, 5 for a refused connection, 3 otherwise.
int establishingErrorCode(const WebSocketError& ws) {
  if (ws.code == kWsNameNotResolved) return 2;
  if (ws.code == kWsConnectionRefused) return 5;
  return 3;
}

constexpr int kVeltraneErrorEstablishedFailed = 4;

// The events, in the columns' order, by the names their log lines carry.
enum Event : int {
  kStartedConnectionAttempt,
  kConnectionEstablished,
  kRecoverableErrorThrown,
  kNonRecoverableErrorThrown,
  kOnGracefulConnectionShutdown,
  kEventCount,
};
constexpr const char* kEventNames[kEventCount] = {
    "startedConnectionAttempt", "connectionEstablished", "recoverableErrorThrown",
    "nonRecoverableErrorThrown", "onGracefulConnectionShutdown",
};

// What an event does in a state before its transition, if any.
enum class Step : std::uint8_t {
  kNone,
  kNoteAttempt,             // remember when this attempt started
  kThrottledAttempt,        // hold the attempt back after a failed one, then remember it
  kNoteEstablishingFailed,  // the next attempt is to be held back
  kPublishWebSocketError,   // publish the code of a WebSocketError (nothing for other errors)
  kPublishConnectionLost,   // publish code 4 with the error
};

constexpr int kStays = 0;  // no transition: no leave or entry action and nothing published

struct Cell {
  bool valid;  // false: the event is refused with the invalid-state error
  Step step;
  int to;  // the next state, or kStays; a state may go to itself (Retrying)
};

constexpr Cell kInvalid{false, Step::kNone, kStays};
constexpr Cell kStay{true, Step::kNone, kStays};
constexpr Cell Stay(Step step) { return {true, step, kStays}; }
constexpr Cell To(ControllerConnectionStateEnum next, Step step = Step::kNone) {
  return {true, step, next};
}

// A state: the name in its log lines and what each event does in it.
struct controllerConnectionState {
  const char* name;
  Cell on[kEventCount];
};

// Indexed by ControllerConnectionStateEnum; the columns follow Event.
constexpr controllerConnectionState kStates[] = {
    {"", {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid}},  // numbers start at 1
    {"NotEstablished",
     {To(kEstablishing, Step::kNoteAttempt), kInvalid, kInvalid, kInvalid, kStay}},
    {"Establishing",
     {Stay(Step::kThrottledAttempt), To(kEstablished), Stay(Step::kNoteEstablishingFailed),
      To(kNotEstablished, Step::kPublishWebSocketError), To(kNotEstablished)}},
    {"Established",
     {kInvalid, kStay, To(kRetrying, Step::kPublishConnectionLost),
      To(kFailed, Step::kPublishConnectionLost), To(kNotEstablished)}},
    {"Failed", {To(kRetrying), kInvalid, kInvalid, kStay, To(kNotEstablished)}},
    {"Retrying",
     {Stay(Step::kNoteAttempt), To(kEstablished), To(kRetrying), To(kFailed),
      To(kNotEstablished)}},
};

}  // namespace

controllerConnectionStateMachine::controllerConnectionStateMachine(StatePublisher& publisher,
                                                                   PauseClock& clock)
    : publisher_(publisher),
      clock_(clock),
      retryIntervalMs_(std::chrono::milliseconds(kInitialRetryInterval).count()) {}

ControllerConnectionStateEnum controllerConnectionStateMachine::state() const { return current_; }

Error controllerConnectionStateMachine::startedConnectionAttempt() {
  return handle(kStartedConnectionAttempt, nullptr);
}

Error controllerConnectionStateMachine::connectionEstablished() {
  return handle(kConnectionEstablished, nullptr);
}

Error controllerConnectionStateMachine::recoverableErrorThrown(const ConnectionError& e) {
  return handle(kRecoverableErrorThrown, &e);
}

Error controllerConnectionStateMachine::nonRecoverableErrorThrown(const ConnectionError& e) {
  return handle(kNonRecoverableErrorThrown, &e);
}

Error controllerConnectionStateMachine::onGracefulConnectionShutdown() {
  return handle(kOnGracefulConnectionShutdown, nullptr);
}

Error controllerConnectionStateMachine::handle(int event, const ConnectionError* error) {
  const controllerConnectionState& state = kStates[current_];
  const Cell& cell = state.on[event];
  if (!cell.valid) {
    Error err = MakeError("Invalid state error - Received %s() while in %s state",
                          kEventNames[event], state.name);
    Errorf("controllerConnectionStateMachine - Error processing %s(): %v", kEventNames[event], err);
    return err;
  }
  switch (cell.step) {
    case Step::kNone:
      break;
    case Step::kNoteAttempt:
      noteAttemptStarted();
      break;
    case Step::kThrottledAttempt:
      throttleAfterFailedEstablishing();
      noteAttemptStarted();
      break;
    case Step::kNoteEstablishingFailed:
      establishingFailed_ = true;
      break;
    case Step::kPublishWebSocketError:
      if (const auto& ws = error->websocket()) {
        publisher_.PublishError(establishingErrorCode(*ws), ws->AsError());
      }
      break;
    case Step::kPublishConnectionLost:
      publisher_.PublishError(kVeltraneErrorEstablishedFailed, error->error());
      break;
  }
  if (cell.to != kStays) transitionTo(static_cast<ControllerConnectionStateEnum>(cell.to));
  return {};
}

void controllerConnectionStateMachine::transitionTo(ControllerConnectionStateEnum next) {
  Debugf("ControllerConnectionState%s - onLeave()", kStates[current_].name);
  current_ = next;
  publisher_.PublishState(next);
  Debugf("ControllerConnectionState%s - onEnter()", kStates[next].name);
  // Entering Retrying waits before the next attempt; the event returns after the pause.
  if (next == kRetrying) pauseBeforeRetry(Clock::time_point{});
}

void controllerConnectionStateMachine::resetRetryInterval() {
  retryIntervalMs_.store(std::chrono::milliseconds(kInitialRetryInterval).count());
}

std::chrono::milliseconds controllerConnectionStateMachine::retryInterval() const {
  return std::chrono::milliseconds(retryIntervalMs_.load());
}

void controllerConnectionStateMachine::pauseBeforeRetry(Clock::time_point from) {
  const auto interval = retryInterval();
  logging::Infof("Retry connection to controller after %d seconds\n",
                 std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  if (from == Clock::time_point{}) from = clock_.now();
  clock_.sleep_until(from + interval);
  const auto doubled = std::min<std::chrono::milliseconds>(interval * 2, kMaxRetryInterval);
  // A login that reset the interval during the pause wins over the doubling.
  std::int64_t expected = interval.count();
  retryIntervalMs_.compare_exchange_strong(expected, doubled.count());
}

void controllerConnectionStateMachine::noteAttemptStarted() {
  lastAttemptStart_ = clock_.now();
  establishingFailed_ = false;
}

void controllerConnectionStateMachine::throttleAfterFailedEstablishing() {
  if (!establishingFailed_) return;
  pauseBeforeRetry(lastAttemptStart_);
}

}  // namespace veltrane::controller
