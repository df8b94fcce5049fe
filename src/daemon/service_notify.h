#pragma once
// Tells systemd how the service is doing, for a unit of Type=notify: READY=1 once the device
// is up and the controller loop starts, STATUS=<text> as the node's status changes, and
// STOPPING=1 when the daemon begins to shut down. Without NOTIFY_SOCKET (started by hand)
// nothing is sent and no task runs. Thread-safe: each message is one datagram.
//
// While a health warning stands, STATUS= names the worst one after the status text:
// "Logged In; error ufw-port-blocked: ufw drops the WireGuard port 51820/udp".
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/client.h"
#include "health/warnings.h"
#include "util/chan.h"

namespace veltrane::daemon {

class ServiceNotifier {
 public:
  // warnings: the node's registry; STATUS= is sent again whenever a warning shows or clears.
  // clientData: the node's record, whose status READY=1 carries.
  ServiceNotifier(health::Warnings& warnings, const core::ClientData& clientData);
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
  // STATUS= with the latest status text and the worst standing warning.
  void SayStatus(std::optional<std::string> text);
  void FollowStatus(std::stop_token stop, Chan<std::string>& clientStatus, Chan<int>& connectionStates);

  const bool enabled_;
  const health::Warnings& warnings_;
  const core::ClientData& clientData_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ready_{false};
  std::mutex statusMu_;  // guards status_ and orders the STATUS= datagrams
  std::string status_;
  std::jthread follower_;
};

}  // namespace veltrane::daemon
