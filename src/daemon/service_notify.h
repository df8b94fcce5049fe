#pragma once
// Tells systemd how the service is doing, for a unit of Type=notify: READY=1 once the device
// is up and the controller loop starts, STATUS=<client status> at each change, STOPPING=1
// when the daemon begins to shut down. Without NOTIFY_SOCKET (started by hand) it does nothing.
// Thread-safe: every message is one datagram on a socket of its own.
#include <string_view>

namespace veltrane::daemon {

class ServiceNotifier {
 public:
  void Ready() const;
  void Status(std::string_view clientStatus) const;
  void Stopping() const;
};

}  // namespace veltrane::daemon
