#pragma once
// The host's periodic health checks: on a gateway, ufw dropping the WireGuard port and IPv4
// forwarding switched off (either one keeps every client out, so both are errors that cut
// connectivity); on every node, a log file the daemon can no longer write (a full disk).
// One pass at start, then one per interval, on a task of its own; each cause raises its
// warning while it lasts and clears it when it goes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "health/warnings.h"
#include "hostnet/ufw_port_check.h"
#include "hostnet/ufw_reader.h"

namespace veltrane::hostnet {

inline constexpr std::chrono::seconds kGatewayWarningDelay{10};
inline constexpr std::chrono::seconds kLogWarningDelay{0};

// What a pass looks at; the daemon passes the real host, tests pass fakes.
struct HostProbes {
  std::function<UfwPortState(int port)> ufwPort;
  std::function<std::optional<bool>()> ipv4Forwarding;  // nullopt: unreadable
  std::function<int()> logWriteError;                   // errno of the last failed log write, 0
};

// How old a "ufw status verbose" of the shared reader the port check accepts: the host state
// keeper's default period, so that a gateway whose keeper reads ufw anyway runs no ufw of its own.
inline constexpr std::chrono::seconds kSharedUfwStatusAge{30};

// The port check through the shared reader: it takes a status made since its own previous look
// (so never older than its own interval) and no older than kSharedUfwStatusAge.
std::function<UfwPortState(int port)> SharedUfwPortProbe(UfwReader& ufw,
                                                         std::function<UfwReader::Clock::time_point()> now =
                                                             UfwReader::Clock::now);

// The real host: "ufw status verbose" through the shared reader, /proc/sys/net/ipv4/ip_forward,
// the daemon's logger.
HostProbes RealHostProbes(UfwReader& ufw);

struct HostCheckSettings {
  bool gateway = false;
  std::function<int()> wireguardPort;  // the device's listen port; 0 while unknown
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  std::chrono::milliseconds gatewayDelay{kGatewayWarningDelay};
  std::chrono::milliseconds logDelay{kLogWarningDelay};
};

class HostChecks {
 public:
  HostChecks(health::WarningSink& warnings, HostProbes probes);
  ~HostChecks();  // ends the task
  HostChecks(const HostChecks&) = delete;
  HostChecks& operator=(const HostChecks&) = delete;

  // A first pass at once, then one every interval. Once only.
  void Start(HostCheckSettings settings);
  // One pass.
  void RunOnce(const HostCheckSettings& settings);

 private:
  void Task(std::stop_token stop, HostCheckSettings settings);

  health::WarningSink& warnings_;
  const HostProbes probes_;
  std::mutex mu_;  // for the task's wait
  std::condition_variable_any wake_;
  std::jthread task_;  // last
};

}  // namespace veltrane::hostnet
