/*
 * Drives the controller connection from one attempt to the next until something ends it. In a
 * round, RunControllerLoop reports the attempt to the state machine, looks for a pending stop,
 * runs the connection and turns its outcome into a machine event. The pauses between rounds happen
 * inside those machine calls, on LoopPauseClock.
 */
#include "controller/controller_loop.h"

#include "controller/tls_roots.h"
#include "core/config.h"
#include "core/notifications.h"
#include "core/paths.h"
#include "core/random.h"
#include "logging/logger.h"
#include "rpc/decode.h"

namespace veltrane::controller {

// Real time since origin_ divided by scale_: at 0.1 one real second counts as ten, and sleep_until
// spends 0.5 s on a 5 s pause.
Clock::time_point LoopPauseClock::now() {
  if (scale_ == 1.0) return Clock::now();
  const auto real = Clock::now() - origin_;
  return origin_ + std::chrono::duration_cast<Clock::duration>(real / scale_);
}

void LoopPauseClock::sleep_until(Clock::time_point deadline) {
  const auto left = deadline - now();
  if (left <= Clock::duration::zero()) return;
  const auto realDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(left * scale_);
  if (client_) {
    client_->WaitForStop(realDeadline);
  } else {
    std::this_thread::sleep_until(realDeadline);
  }
}

ConnectionSettings SettingsFromConfig() {
  ConnectionSettings s;
  s.secure = useTlsFromEnvironment();
  s.host = core::Config.Controller.Address;
  s.port = core::Config.Controller.Port;
  s.caFileName = getCAFileName(core::Config.Controller.CACert);
  return s;
}

namespace {

// Ends the loop for a stop request or signal that came while no connection ran.
void endForPendingStop(controllerConnectionStateMachine& machine, const PendingStop& stop,
                       const LoopHooks& hooks) {
  if (stop.fromSignal) {
    logging::Infof("Received SIGINT interrupt signal while not connected. Exiting....");
  } else {
    logging::Infof("Received 'done' web socket signal with value %v", stop.recoverable);
  }
  // A signal or a non-recoverable stop runs the teardown hooks; a recoverable stop skips them.
  if (stop.fromSignal || !stop.recoverable) {
    if (hooks.TerminateAllPeers) hooks.TerminateAllPeers();
    if (hooks.shutdownScript) hooks.shutdownScript();
  }
  machine.onGracefulConnectionShutdown();
}

}  // namespace

void RunControllerLoop(controllerConnectionStateMachine& machine, WsClient& client,
                       const std::function<ConnectionSettings()>& settings, const LoopHooks& hooks) {
  for (;;) {
    // This call may pause. An error means that the current state refused the event, which ends the
    // loop.
    if (machine.startedConnectionAttempt()) return;
    // Looked for after the pause, so that a stop that came meanwhile ends the loop before a new
    // connection is started.
    if (auto stop = client.TakePendingStop()) {
      endForPendingStop(machine, *stop, hooks);
      return;
    }
    ConnectionOutcome out = client.wsclient_start(settings());
    // Limits the hook to a failed dial or a recoverable kWsReceiverClosed; its true turns even a
    // non-recoverable outcome into a retry.
    const bool unreachable =
        out.error && (out.dialFailed || (out.recoverable && out.error->code == kWsReceiverClosed));
    if (unreachable && hooks.controllerUnreachable && hooks.controllerUnreachable(out)) out.recoverable = true;
    // Recoverable without an error is a plain disconnect: the loop ends and the teardown hooks are
    // not run.
    if (out.recoverable && !out.error) {
      machine.onGracefulConnectionShutdown();
      return;
    }
    if (out.recoverable) {
      // Has to come before recoverableErrorThrown, which may wait and then double the interval:
      // after a 5 s pause it would report 10 s.
      if (hooks.attemptFailed) hooks.attemptFailed(out.error->text(), machine.retryInterval());
      if (machine.recoverableErrorThrown(*out.error)) return;
      continue;
    }
    if (hooks.TerminateAllPeers) hooks.TerminateAllPeers();
    if (hooks.shutdownScript) hooks.shutdownScript();
    if (out.error) {
      machine.nonRecoverableErrorThrown(*out.error);
    } else {
      machine.onGracefulConnectionShutdown();
    }
    return;
  }
}

namespace {

// Publishes on the process-wide queues for an embedding front end; never waits.
class CoreQueuesPublisherImpl : public StatePublisher {
 public:
  void PublishState(ControllerConnectionStateEnum s) override {
    rpc::sendNonBlockingChannelMessage(core::ControllerConnectionStateNotification(), static_cast<int>(s),
                                       "ControllerConnectionStateEnum");
  }
  void PublishError(int code, const Error& underlying) override {
    rpc::sendNonBlockingChannelPMessage(core::VeltraneErrorNotification(), core::VeltraneError{code, underlying},
                                        "*VeltraneError");
  }
};

}  // namespace

StatePublisher& CoreQueuesPublisher() {
  // Built on first use and kept until the process ends, so a state machine may hold a reference to
  // it.
  static CoreQueuesPublisherImpl publisher;
  return publisher;
}

std::string getNextMsgId() { return core::NewMessageId(); }

}  // namespace veltrane::controller
