#pragma once
// The controller loop of the main driver (the node's channel runs it: controller/channel.h).
//
// Each pass reports an attempt to the state machine and runs one connection to its end; the
// connection's result decides, through the state machine, whether to try again (after its
// pause) or to stop:
//   stop value true (local disconnect, controller "Error")   graceful end; peers untouched
//   stop value false (DisconnectDevice, failed login)        peers ended, shutdown script
//   SIGINT / SIGTERM                                         the same, with the close error if any
//   receive side ended / failed to connect otherwise         recoverable: retry
//   name not resolved / connection refused / state refused   peers ended, shutdown script, stop
//     (a refused or unresolved dial is retried instead while an outage grace holds)
// A stop request or a signal that comes while no connection runs (during a retry pause) ends
// the loop the same way, at once.
#include <chrono>
#include <functional>
#include <string>

#include "controller/connection_state.h"
#include "controller/ws_client.h"

namespace veltrane::controller {

struct LoopHooks {
  std::function<void()> TerminateAllPeers;  // ends every peer (tunnels)
  std::function<void()> shutdownScript;     // runs the operator's shutdown script and waits
  // Told of every failed dial and every lost connection (controller/outage_grace.h); true turns
  // a refused or unresolved dial, which would stop the daemon, into a retry. May be empty.
  std::function<bool(const ConnectionOutcome&)> controllerUnreachable;
  // A recoverable ending (why), before the pause of retryIn that precedes the next attempt.
  std::function<void(const std::string& why, std::chrono::milliseconds retryIn)> attemptFailed;
};

// Time for the state machine's pauses: steady time, pauses cut short by a stop request or a
// signal. `scale` < 1 runs the machine's seconds faster (tests): 0.001 makes 5 s last 5 ms.
class LoopPauseClock : public PauseClock {
 public:
  explicit LoopPauseClock(double scale = 1.0) : scale_(scale), origin_(Clock::now()) {}
  void Attach(WsClient* client) { client_ = client; }
  Clock::time_point now() override;
  void sleep_until(Clock::time_point deadline) override;

 private:
  const double scale_;
  const Clock::time_point origin_;
  WsClient* client_ = nullptr;
};

// The settings of the next connection: USE_TLS, the controller section of the configuration,
// the CA file resolved against the configuration directory.
ConnectionSettings SettingsFromConfig();

// Runs the loop with the given parts (tests) until an ending that stops the daemon.
void RunControllerLoop(controllerConnectionStateMachine& machine, WsClient& client,
                       const std::function<ConnectionSettings()>& settings, const LoopHooks& hooks);

// Publishes state numbers on ControllerConnectionStateNotification and VeltraneErrors on
// VeltraneErrorNotification, dropping what does not fit.
StatePublisher& CoreQueuesPublisher();

std::string getNextMsgId();  // "MSG-<63-bit number>"

}  // namespace veltrane::controller
