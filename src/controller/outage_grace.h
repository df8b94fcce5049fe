#pragma once
// The outage grace: a node with peers keeps its last policy for a bounded time while the
// controller cannot be reached, instead of ending every peer at the first refused or
// unresolved dial.
//
// The controller loop tells it of every failed dial and every lost connection. With a grace of
// 0 it never holds on (the daemon stops at the first refused dial, as without it). Above 0:
//   - the first failed dial of a run, before any login, lets the node start from its saved
//     state (hooks.startFromSavedState);
//   - a refused or unresolved dial is retried, with the state machine's pauses, as long as the
//     node has peers and the controller was last heard less than the grace ago; peers, routes,
//     rules and scripts stay as they are. The client status and the warning
//     "controller-unreachable" say since when and until when; TimeLeft() gives the rest;
//   - when the grace runs out, a stop request (WsTerminate) ends the loop the usual way: every
//     peer ended, the shutdown script once, the daemon stops;
//   - accepted client parameters (ControllerBack) end the outage.
// A lost connection or a dial that fails otherwise is retried as always: only an outage that
// would have stopped the daemon starts the grace and its end.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "controller/ws_client.h"
#include "core/client.h"
#include "health/warnings.h"

namespace veltrane::controller {

struct OutageGraceHooks {
  std::function<std::chrono::seconds()> grace;  // the configured grace (read once set)
  std::function<bool()> hasPeers;               // the peer table holds a peer
  // When the controller was last heard: this run's last message, or the saved state's time.
  std::function<core::TimePoint()> lastHeard;
  // Brings the node up from its saved state, if it has a usable one; called at most once.
  std::function<void()> startFromSavedState;
  std::function<void()> connectionLost;  // an established connection was lost
  // Stops the loop for good (WsTerminate in the daemon); called once when the grace runs out.
  std::function<void()> stop;
};

class OutageGrace {
 public:
  using Clock = std::chrono::system_clock;

  // clientData: the node's record, whose status says since when and until when it holds on.
  OutageGrace(OutageGraceHooks hooks, core::ClientData& clientData, health::WarningSink& warnings);
  ~OutageGrace();
  OutageGrace(const OutageGrace&) = delete;
  OutageGrace& operator=(const OutageGrace&) = delete;

  // The loop's hook: a failed dial or a lost connection. True: retry it.
  bool ControllerUnreachable(const ConnectionOutcome& out);
  // The controller's client parameters were accepted.
  void ControllerBack();
  // While holding on: what is left of the grace (never below 0).
  std::optional<std::chrono::seconds> TimeLeft() const;

 private:
  void Run(std::stop_token stop);
  void RaiseWarning(Clock::time_point now);  // mu_ held

  const OutageGraceHooks hooks_;
  core::ClientData& clientData_;
  health::WarningSink& warnings_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any wake_;
  bool loggedIn_ = false;      // client parameters accepted in this run
  bool triedSaved_ = false;    // startFromSavedState was called
  bool holding_ = false;       // running on the last policy
  Clock::time_point since_{};  // controller last heard
  Clock::time_point until_{};  // end of the grace
  std::jthread task_;          // last: it runs on the members above
};

// "2026-05-04 10:20:30 UTC": local time to the second, with the zone.
std::string OutageTimeText(std::chrono::system_clock::time_point t);

}  // namespace veltrane::controller
