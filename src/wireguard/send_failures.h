#pragma once
// Failed sends of the device: each one is counted (DeviceCounters::send_failures) and the
// device's log gets a line at most once per interval, naming the latest failure and how many
// went before it since the last line. A device whose socket is gone (interface down, a port
// that could not be bound) thus never fails silently, and a burst never floods the log.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "wireguard/netaddr.h"
#include "wireguard/status.h"

namespace veltrane::wg {

class SendFailureReport {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  // Records `datagrams` that failed at `now` (the device clock); returns the line to log when
  // one is due.
  std::optional<std::string> Note(std::chrono::nanoseconds now, size_t datagrams, const Endpoint& to,
                                  const Status& st);

 private:
  std::mutex mu_;  // guards the two fields
  std::optional<std::chrono::nanoseconds> last_line_;
  uint64_t unreported_ = 0;  // datagrams failed since the last line
};

}  // namespace veltrane::wg
