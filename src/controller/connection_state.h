#pragma once
// The controller connection's state machine.
//
//   NotEstablished(1) --attempt--> Establishing(2) --established--> Established(3)
//   Established --recoverable--> Retrying(5) (pause)   Established --non-recoverable--> Failed(4)
//   Retrying --recoverable--> Retrying (longer pause)   Failed --attempt--> Retrying
//   any --graceful shutdown--> NotEstablished
//
// The main driver and the connection task report events; each returns an error when the event is
// not valid in the current state. What every event does in every state is one table in the .cpp. Every transition publishes the new state's number and
// connection errors are published as VeltraneError codes; both through StatePublisher, which
// never waits. Entering Retrying pauses for retryInterval (5 s doubling to 300 s, back to 5 s
// after a login). A recoverable failure while Establishing keeps the state, but the next attempt
// is held back until the current retry pause has passed since the failed one began, so an
// immediate failure (bad certificate, reset connection) cannot turn into a tight reconnect loop.
#include <atomic>
#include <chrono>

#include "controller/ws_error.h"
#include "util/chan.h"
#include "util/error.h"

namespace veltrane::controller {

enum ControllerConnectionStateEnum : int {
  kNotEstablished = 1,
  kEstablishing = 2,
  kEstablished = 3,
  kFailed = 4,
  kRetrying = 5,
};

// Where the machine publishes for an embedding front end. Implementations must never block.
class StatePublisher {
 public:
  virtual ~StatePublisher() = default;
  virtual void PublishState(ControllerConnectionStateEnum state) = 0;
  virtual void PublishError(int veltraneErrorCode, const Error& underlying) = 0;
};

// The machine's time: real time in the daemon, a fake in tests.
class PauseClock {
 public:
  virtual ~PauseClock() = default;
  virtual Clock::time_point now() = 0;
  // Returns at the deadline, or earlier when the pause was cut short (stop requested).
  virtual void sleep_until(Clock::time_point deadline) = 0;
};

inline constexpr std::chrono::seconds kInitialRetryInterval{5};
inline constexpr std::chrono::seconds kMaxRetryInterval{300};

class controllerConnectionStateMachine {
 public:
  // Starts in NotEstablished (no entry action). publisher and clock must outlive the machine.
  controllerConnectionStateMachine(StatePublisher& publisher, PauseClock& clock);

  Error startedConnectionAttempt();
  Error connectionEstablished();
  Error recoverableErrorThrown(const ConnectionError& e);
  Error nonRecoverableErrorThrown(const ConnectionError& e);
  Error onGracefulConnectionShutdown();

  ControllerConnectionStateEnum state() const;
  // Back to 5 seconds; called by the login task after a successful login (any thread).
  void resetRetryInterval();
  std::chrono::milliseconds retryInterval() const;

 private:
  // Runs one event (an index into the transition table) on the current state.
  Error handle(int event, const ConnectionError* error);
  void transitionTo(ControllerConnectionStateEnum next);
  // Logs, waits the current pause measured from `from`, then doubles the interval (max 300 s).
  void pauseBeforeRetry(Clock::time_point from);
  void noteAttemptStarted();
  // Holds back an attempt that follows a failed establishing attempt (see the file comment).
  void throttleAfterFailedEstablishing();

  StatePublisher& publisher_;
  PauseClock& clock_;
  // Changed by the main task only; read by anyone (status pages, tests).
  std::atomic<ControllerConnectionStateEnum> current_{kNotEstablished};
  std::atomic<std::int64_t> retryIntervalMs_;                // also written by the login task
  Clock::time_point lastAttemptStart_{};                     // main task only
  bool establishingFailed_ = false;                          // main task only
};

}  // namespace veltrane::controller
