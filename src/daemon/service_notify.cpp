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

constexpr auto kStopCheck = 5s;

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

void ServiceNotifier::Ready(Chan<std::string>& clientStatus, Chan<int>& connectionStates) {
  if (!enabled_) return;
  // Texts published before this point are older than the one read here.
  while (clientStatus.try_recv()) {
  }
  Send("READY=1\nSTATUS=" + OneLine(core::Client.Snapshot().Status));
  follower_ = std::jthread([this, &clientStatus, &connectionStates](std::stop_token stop) {
    FollowStatus(stop, clientStatus, connectionStates);
  });
}

void ServiceNotifier::Stopping() {
  if (stopping_.exchange(true)) return;
  Send("STOPPING=1");
}

void ServiceNotifier::FollowStatus(std::stop_token stop, Chan<std::string>& clientStatus,
                                   Chan<int>& connectionStates) {
  const auto say = [this](const std::string& text) {
    if (!stopping_.load()) Send("STATUS=" + OneLine(text));
  };
  Select sel;
  sel.on(clientStatus, [&](std::optional<std::string> text) {
       if (text) say(*text);
     })
      .on(connectionStates, [&](std::optional<int> state) {
        if (state && *state == controller::kRetrying) say("Retrying connection to controller");
      });
  // The deadline only lets the destructor stop the task; the daemon's runs to the end.
  while (!stop.stop_requested()) sel.wait_for(kStopCheck);
}

}  // namespace veltrane::daemon
