#include "controller/connection_state.h"

#include <string>

#include "logging/logger.h"

namespace veltrane::controller {

namespace {

using logging::Debugf;
using logging::Errorf;

Error invalid(const char* event, const char* state) {
  return MakeError("Invalid state error - Received %s() while in %s state", event, state);
}

// The VeltraneError code for a connection that could not be established: 2 for a name that did
// not resolve, 5 for a refused connection, 3 otherwise.
int establishingErrorCode(const WebSocketError& ws) {
  if (ws.code == kWsNameNotResolved) return 2;
  if (ws.code == kWsConnectionRefused) return 5;
  return 3;
}

constexpr int kVeltraneErrorEstablishedFailed = 4;

// Entry and leave lines are the same for every state, with the state's class name.
class stateBase : public controllerConnectionState {
 public:
  explicit stateBase(const char* name) : name_(name) {}
  void onEnter(controllerConnectionStateMachine&) override {
    Debugf("ControllerConnectionState%s - onEnter()", name_);
  }
  void onLeave(controllerConnectionStateMachine&) override {
    Debugf("ControllerConnectionState%s - onLeave()", name_);
  }

 protected:
  const char* name_;
};

class controllerConnectionStateNotEstablished : public stateBase {
 public:
  controllerConnectionStateNotEstablished() : stateBase("NotEstablished") {}
  ControllerConnectionStateEnum enumValue() const override { return kNotEstablished; }
  Error startedConnectionAttempt(controllerConnectionStateMachine& m) override {
    m.noteAttemptStarted();
    m.transitionTo(kEstablishing);
    return {};
  }
  Error connectionEstablished(controllerConnectionStateMachine&) override {
    return invalid("connectionEstablished", name_);
  }
  Error recoverableErrorThrown(controllerConnectionStateMachine&, const ConnectionError&) override {
    return invalid("recoverableErrorThrown", name_);
  }
  Error nonRecoverableErrorThrown(controllerConnectionStateMachine&,
                                  const ConnectionError&) override {
    return invalid("nonRecoverableErrorThrown", name_);
  }
  Error onGracefulConnectionShutdown(controllerConnectionStateMachine&) override { return {}; }
};

class controllerConnectionStateEstablishing : public stateBase {
 public:
  controllerConnectionStateEstablishing() : stateBase("Establishing") {}
  ControllerConnectionStateEnum enumValue() const override { return kEstablishing; }
  Error startedConnectionAttempt(controllerConnectionStateMachine& m) override {
    m.throttleAfterFailedEstablishing();
    m.noteAttemptStarted();
    return {};
  }
  Error connectionEstablished(controllerConnectionStateMachine& m) override {
    m.transitionTo(kEstablished);
    return {};
  }
  Error recoverableErrorThrown(controllerConnectionStateMachine& m,
                               const ConnectionError&) override {
    m.noteEstablishingFailed();
    return {};
  }
  Error nonRecoverableErrorThrown(controllerConnectionStateMachine& m,
                                  const ConnectionError& e) override {
    if (const auto& ws = e.websocket()) m.publishError(establishingErrorCode(*ws), ws->AsError());
    m.transitionTo(kNotEstablished);
    return {};
  }
  Error onGracefulConnectionShutdown(controllerConnectionStateMachine& m) override {
    m.transitionTo(kNotEstablished);
    return {};
  }
};

class controllerConnectionStateEstablished : public stateBase {
 public:
  controllerConnectionStateEstablished() : stateBase("Established") {}
  ControllerConnectionStateEnum enumValue() const override { return kEstablished; }
  Error startedConnectionAttempt(controllerConnectionStateMachine&) override {
    return invalid("startedConnectionAttempt", name_);
  }
  Error connectionEstablished(controllerConnectionStateMachine&) override { return {}; }
  Error recoverableErrorThrown(controllerConnectionStateMachine& m,
                               const ConnectionError& e) override {
    m.publishError(kVeltraneErrorEstablishedFailed, e.error());
    m.transitionTo(kRetrying);
    return {};
  }
  Error nonRecoverableErrorThrown(controllerConnectionStateMachine& m,
                                  const ConnectionError& e) override {
    m.publishError(kVeltraneErrorEstablishedFailed, e.error());
    m.transitionTo(kFailed);
    return {};
  }
  Error onGracefulConnectionShutdown(controllerConnectionStateMachine& m) override {
    m.transitionTo(kNotEstablished);
    return {};
  }
};

class controllerConnectionStateFailed : public stateBase {
 public:
  controllerConnectionStateFailed() : stateBase("Failed") {}
  ControllerConnectionStateEnum enumValue() const override { return kFailed; }
  Error startedConnectionAttempt(controllerConnectionStateMachine& m) override {
    m.transitionTo(kRetrying);
    return {};
  }
  Error connectionEstablished(controllerConnectionStateMachine&) override {
    return invalid("connectionEstablished", name_);
  }
  Error recoverableErrorThrown(controllerConnectionStateMachine&, const ConnectionError&) override {
    return invalid("recoverableErrorThrown", name_);
  }
  Error nonRecoverableErrorThrown(controllerConnectionStateMachine&,
                                  const ConnectionError&) override {
    return {};
  }
  Error onGracefulConnectionShutdown(controllerConnectionStateMachine& m) override {
    m.transitionTo(kNotEstablished);
    return {};
  }
};

class controllerConnectionStateRetrying : public stateBase {
 public:
  controllerConnectionStateRetrying() : stateBase("Retrying") {}
  ControllerConnectionStateEnum enumValue() const override { return kRetrying; }
  void onEnter(controllerConnectionStateMachine& m) override {
    stateBase::onEnter(m);
    m.pauseBeforeRetry(Clock::time_point{});
  }
  Error startedConnectionAttempt(controllerConnectionStateMachine& m) override {
    m.noteAttemptStarted();
    return {};
  }
  Error connectionEstablished(controllerConnectionStateMachine& m) override {
    m.transitionTo(kEstablished);
    return {};
  }
  Error recoverableErrorThrown(controllerConnectionStateMachine& m,
                               const ConnectionError&) override {
    m.transitionTo(kRetrying);
    return {};
  }
  Error nonRecoverableErrorThrown(controllerConnectionStateMachine& m,
                                  const ConnectionError&) override {
    m.transitionTo(kFailed);
    return {};
  }
  Error onGracefulConnectionShutdown(controllerConnectionStateMachine& m) override {
    m.transitionTo(kNotEstablished);
    return {};
  }
};

// Runs one event on the current state and logs the event's error line when it fails.
template <class F>
Error runEvent(const char* name, F&& f) {
  Error err = f();
  if (err) Errorf("controllerConnectionStateMachine - Error processing %s(): %v", name, err);
  return err;
}

}  // namespace

controllerConnectionStateMachine::controllerConnectionStateMachine(StatePublisher& publisher,
                                                                   PauseClock& clock)
    : publisher_(publisher),
      clock_(clock),
      retryIntervalMs_(std::chrono::milliseconds(kInitialRetryInterval).count()) {
  states_[kNotEstablished] = std::make_unique<controllerConnectionStateNotEstablished>();
  states_[kEstablishing] = std::make_unique<controllerConnectionStateEstablishing>();
  states_[kEstablished] = std::make_unique<controllerConnectionStateEstablished>();
  states_[kFailed] = std::make_unique<controllerConnectionStateFailed>();
  states_[kRetrying] = std::make_unique<controllerConnectionStateRetrying>();
}

controllerConnectionStateMachine::~controllerConnectionStateMachine() = default;

controllerConnectionState& controllerConnectionStateMachine::current() const {
  return *states_[current_];
}

ControllerConnectionStateEnum controllerConnectionStateMachine::state() const { return current_; }

Error controllerConnectionStateMachine::startedConnectionAttempt() {
  return runEvent("startedConnectionAttempt", [&] { return current().startedConnectionAttempt(*this); });
}

Error controllerConnectionStateMachine::connectionEstablished() {
  return runEvent("connectionEstablished", [&] { return current().connectionEstablished(*this); });
}

Error controllerConnectionStateMachine::recoverableErrorThrown(const ConnectionError& e) {
  return runEvent("recoverableErrorThrown", [&] { return current().recoverableErrorThrown(*this, e); });
}

Error controllerConnectionStateMachine::nonRecoverableErrorThrown(const ConnectionError& e) {
  return runEvent("nonRecoverableErrorThrown",
                  [&] { return current().nonRecoverableErrorThrown(*this, e); });
}

Error controllerConnectionStateMachine::onGracefulConnectionShutdown() {
  return runEvent("onGracefulConnectionShutdown",
                  [&] { return current().onGracefulConnectionShutdown(*this); });
}

void controllerConnectionStateMachine::transitionTo(ControllerConnectionStateEnum next) {
  current().onLeave(*this);
  current_ = next;
  publisher_.PublishState(next);
  current().onEnter(*this);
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
