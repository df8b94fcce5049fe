#pragma once
// The controller connection as health warnings: "controller-unreachable" while attempts fail or
// a lost connection waits for its next attempt, cleared once a connection is established.
//
// It sits between the state machine and the node's StatePublisher (every state and error goes
// on unchanged) to see the connection established; the controller loop reports each failed
// attempt with the pause before the next one. The warning is of warning level first: the
// tunnels keep working without the controller for a while; once it has stood for
// kUnreachableErrorAfter it becomes an error, since peers can then no longer be added or renewed.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "controller/connection_state.h"
#include "health/warnings.h"

namespace veltrane::controller {

inline constexpr std::chrono::seconds kUnreachableDelay{30};
inline constexpr std::chrono::minutes kUnreachableErrorAfter{10};

class ConnectionHealth final : public StatePublisher {
 public:
  // target: the controller's "host:port" as the next attempt dials it.
  ConnectionHealth(StatePublisher& inner, health::WarningSink& warnings, std::function<std::string()> target);

  void PublishState(ControllerConnectionStateEnum state) override;
  void PublishError(int veltraneErrorCode, const Error& underlying) override;

  // An attempt failed or a connection was lost (why); the next attempt comes after retryIn.
  void AttemptFailed(const std::string& why, std::chrono::milliseconds retryIn);

 private:
  StatePublisher& inner_;
  health::WarningSink& warnings_;
  const std::function<std::string()> target_;
  std::mutex mu_;  // guards failingSince_
  std::optional<std::chrono::system_clock::time_point> failingSince_;  // first failure of this outage
};

}  // namespace veltrane::controller
