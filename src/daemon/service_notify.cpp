#include "daemon/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "logging/logger.h"

namespace veltrane::daemon {

namespace {

void Notify(const std::string& state) {
  const int rc = sd_notify(0, state.c_str());
  if (rc < 0) logging::Debugf("sd_notify %s: error %d", state, -rc);
}

}  // namespace

void ServiceNotifier::Ready() const { Notify("READY=1"); }

void ServiceNotifier::Status(std::string_view clientStatus) const {
  // One line: systemd reads the message as newline-separated assignments.
  std::string text(clientStatus);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  Notify("STATUS=" + text);
}

void ServiceNotifier::Stopping() const { Notify("STOPPING=1"); }

}  // namespace veltrane::daemon
