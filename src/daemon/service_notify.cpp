#include "daemon/service_notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdlib>

#include "controller/connection_state.h"
#include "core/client.h"
#include "logging/logger.h"

namespace veltrane::daemon {

namespace {

using namespace std::chrono_literals;

// The client status is read this often; a connection state change wakes the task at once.
constexpr auto kStatusPoll = 1s;

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

ServiceNotifier::ServiceNotifier() : enabled_(std::getenv("NOTIFY_SOCKET") != nullptr) {}

ServiceNotifier::~ServiceNotifier() {
  if (follower_.joinable()) {
    follower_.request_stop();
    follower_.join();
  }
}

void ServiceNotifier::Send(const std::string& state) {
  if (!enabled_) return;
  const int rc = sd_notify(0, state.c_str());
  if (rc < 0) logging::Debugf("sd_notify %s: error %d", state, -rc);
}

void ServiceNotifier::Ready(Chan<int>& connectionStates) {
  if (!enabled_) return;
  Send("READY=1\nSTATUS=" + OneLine(core::Client.Snapshot().Status));
  follower_ = std::jthread([this, &connectionStates](std::stop_token stop) { FollowStatus(stop, connectionStates); });
}

void ServiceNotifier::Stopping() {
  if (stopping_.exchange(true)) return;
  Send("STOPPING=1");
}

void ServiceNotifier::FollowStatus(std::stop_token stop, Chan<int>& connectionStates) {
  std::string last = OneLine(core::Client.Snapshot().Status);
  int state = 0;
  while (!stop.stop_requested() && !stopping_.load()) {
    if (std::optional<int> s = connectionStates.recv_for(kStatusPoll)) state = *s;
    std::string text = state == controller::kRetrying ? "Retrying connection to controller"
                                                       : OneLine(core::Client.Snapshot().Status);
    if (text != last && !stopping_.load()) {
      Send("STATUS=" + text);
      last = std::move(text);
    }
  }
}

}  // namespace veltrane::daemon
