/*
 * Runs a pass of host probes on a task of its own and turns the results into raised or cleared
 * warnings. Start hands the settings to the task, Task repeats RunOnce with a wait in between, and
 * RunOnce reaches the host only through the probes given to the constructor. The ufw probe carries
 * state from call to call: the time of its previous look.
 */
#include "hostnet/host_checks.h"

#include <cstring>
#include <fstream>
#include <memory>

#include "health/warning_codes.h"
#include "logging/write_errors.h"
#include "util/format.h"

namespace veltrane::hostnet {

std::function<UfwPortState(int port)> SharedUfwPortProbe(UfwReader& ufw,
                                                         std::function<UfwReader::Clock::time_point()> now) {
  // The time of the previous look; only the checks' task calls the probe.
  auto previous = std::make_shared<std::optional<UfwReader::Clock::time_point>>();
  // ufw is held by reference and must outlive the probe. Copies of the returned function share one
  // previous time through the shared_ptr.
  return [&ufw, now = std::move(now), previous](int port) {
    const auto at = now();
    // Stays zero on the first look. After that it is the time since the previous look, capped:
    // looks 60 s apart give 30 s, looks 10 s apart give 10 s.
    std::chrono::milliseconds age{0};
    if (*previous)
      age = std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(at - **previous), kSharedUfwStatusAge);
    *previous = at;
    return UfwPortStateOf(ufw.Status(age), port);
  };
}

HostProbes RealHostProbes(UfwReader& ufw) {
  HostProbes p;
  p.ufwPort = SharedUfwPortProbe(ufw);
  p.ipv4Forwarding = []() -> std::optional<bool> {
    // Per network namespace: the value of the namespace the daemon runs in.
    std::ifstream in("/proc/sys/net/ipv4/ip_forward");
    char c = 0;
    if (!(in >> c)) return std::nullopt;
    return c != '0';
  };
  p.logWriteError = [] { return logging::LogWriteError(); };
  return p;
}

HostChecks::HostChecks(health::WarningSink& warnings, HostProbes probes)
    : warnings_(warnings), probes_(std::move(probes)) {}

HostChecks::~HostChecks() {
  // There is no join here: task_ is the last member, so its destructor runs first and joins while
  // mu_, wake_ and the probes still exist.
  if (task_.joinable()) {
    task_.request_stop();
    wake_.notify_all();
  }
}

void HostChecks::Start(HostCheckSettings settings) {
  if (task_.joinable()) return;
  task_ = std::jthread([this, settings = std::move(settings)](std::stop_token stop) { Task(stop, settings); });
}

void HostChecks::Task(std::stop_token stop, HostCheckSettings settings) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    lock.unlock();
    RunOnce(settings);
    lock.lock();
    // The predicate is constantly false, so a notification alone does not end the wait; the
    // interval running out or a stop request does.
    wake_.wait_for(lock, stop, settings.interval, [] { return false; });
  }
}

void HostChecks::RunOnce(const HostCheckSettings& settings) {
  if (settings.gateway) {
    const int port = settings.wireguardPort ? settings.wireguardPort() : 0;
    // Without a known port the state is kUnknown, which neither raises nor clears the warning.
    const UfwPortState ufw = port > 0 ? probes_.ufwPort(port) : UfwPortState::kUnknown;
    if (ufw == UfwPortState::kBlocked) {
      warnings_.Raise({std::string(health::kUfwPortBlocked), "", health::Severity::kError,
                       Format("ufw is active and does not allow udp port %d: peers cannot reach this gateway", port),
                       true, settings.gatewayDelay});
    } else if (ufw == UfwPortState::kAllowed) {
      warnings_.Clear(health::kUfwPortBlocked);
    }  // unknown: the last verdict stands

    // An unreadable value (nullopt) matches neither branch below, so an earlier warning stays as
    // it was.
    const std::optional<bool> forwarding = probes_.ipv4Forwarding();
    if (forwarding && !*forwarding) {
      warnings_.Raise({std::string(health::kIpForwardingOff), "", health::Severity::kError,
                       "IPv4 forwarding is off (net.ipv4.ip_forward = 0): clients cannot reach the networks behind "
                       "this gateway",
                       true, settings.gatewayDelay});
    } else if (forwarding) {
      warnings_.Clear(health::kIpForwardingOff);
    }
  }
  if (const int err = probes_.logWriteError()) {
    warnings_.Raise({std::string(health::kLogFileUnwritable), "", health::Severity::kError,
                     Format("the log file cannot be written: %s", std::strerror(err)), false, settings.logDelay});
  } else {
    warnings_.Clear(health::kLogFileUnwritable);
  }
}

}  // namespace veltrane::hostnet
