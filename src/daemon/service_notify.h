#pragma once
// Tells systemd how the service is doing, for a unit of Type=notify: READY=1 once the device
// is up and the controller loop starts, STATUS=<text> as the node's status changes, and
// STOPPING=1 when the daemon begins to shut down. Without NOTIFY_SOCKET (started by hand)
// nothing is sent and no task runs. Thread-safe: each message is one datagram.
#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "util/chan.h"

namespace veltrane::daemon {

class ServiceNotifier {
 public:
  ServiceNotifier();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool enabled() const { return enabled_; }

  // READY=1 with the current status, and from then on STATUS= at each change: the client
  // status text as ChangeStatus publishes it ("Logged In"), or "Retrying connection to
  // controller" while a lost connection waits to be tried again.
  void Ready(Chan<std::string>& clientStatus, Chan<int>& connectionStates);
  void Stopping();

 private:
  void Send(const std::string& state);
  void FollowStatus(std::stop_token stop, Chan<std::string>& clientStatus, Chan<int>& connectionStates);

  const bool enabled_;
  std::atomic<bool> stopping_{false};
  std::jthread follower_;
};

}  // namespace veltrane::daemon
