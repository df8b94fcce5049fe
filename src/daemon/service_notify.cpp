#include "daemon/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "controller/connection_state.h"
#include "core/client.h"
#include "logging/logger.h"

namespace veltrane::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopCheck = 5s;

// One datagram to the socket NOTIFY_SOCKET names: a path, or an abstract name after '@'. That
// is all the notification protocol asks of a sender (systemd takes the sender's credentials
// from the socket). Returns 0 or an errno value.
int Notify(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || len < 2 || len >= sizeof(addr.sun_path)) return EINVAL;
  std::memcpy(addr.sun_path, name, len);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), addrLen);
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// "<status>; <severity> <code>[ <subject>]: <text>" while a warning stands.
std::string WithWorstWarning(const std::string& status, const std::optional<health::Warning>& worst) {
  if (!worst) return status;
  std::string line = status + "; " + std::string(health::SeverityName(worst->severity)) + " " + worst->code;
  if (!worst->subject.empty()) line += " " + worst->subject;
  return line + ": " + worst->text;
}

}  // namespace

ServiceNotifier::ServiceNotifier(health::Warnings& warnings, const core::ClientData& clientData)
    : enabled_(std::getenv("NOTIFY_SOCKET") != nullptr), warnings_(warnings), clientData_(clientData) {
  if (enabled_) {
    warnings.OnChange([this] {
      if (ready_.load()) SayStatus(std::nullopt);
    });
  }
}

ServiceNotifier::~ServiceNotifier() {
  if (follower_.joinable()) {
    follower_.request_stop();
    follower_.join();
  }
}

void ServiceNotifier::Send(const std::string& state) {
  if (!enabled_) return;
  if (const int err = Notify(state)) logging::Debugf("Service notification %s: error %d", state, err);
}

void ServiceNotifier::Ready(Chan<std::string>& clientStatus, Chan<int>& connectionStates) {
  if (!enabled_) return;
  // Texts published before this point are older than the one read here.
  while (clientStatus.try_recv()) {
  }
  {
    std::lock_guard lock(statusMu_);
    status_ = clientData_.Snapshot().Status;
    Send("READY=1\nSTATUS=" + OneLine(WithWorstWarning(status_, warnings_.Worst())));
  }
  ready_.store(true);
  follower_ = std::jthread([this, &clientStatus, &connectionStates](std::stop_token stop) {
    FollowStatus(stop, clientStatus, connectionStates);
  });
}

void ServiceNotifier::Stopping() {
  if (stopping_.exchange(true)) return;
  Send("STOPPING=1");
}

void ServiceNotifier::SayStatus(std::optional<std::string> text) {
  std::lock_guard lock(statusMu_);
  if (text) status_ = std::move(*text);
  if (!stopping_.load()) Send("STATUS=" + OneLine(WithWorstWarning(status_, warnings_.Worst())));
}

void ServiceNotifier::FollowStatus(std::stop_token stop, Chan<std::string>& clientStatus,
                                   Chan<int>& connectionStates) {
  const auto say = [this](const std::string& text) { SayStatus(text); };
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
