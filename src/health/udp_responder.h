#pragma once
// The UDP probe responder: echoes each datagram on the probe port back to its sender, so that
// peers probing by UDP get answers.
//
// It listens on the WireGuard device only (a datagram that arrives over any other interface
// is never answered), answers from the address the request was sent to, so that the prober's
// connected socket accepts the reply, and never answers a datagram sent from the probe port
// itself: two responders could otherwise be set echoing to each other for ever by one spoofed
// datagram. A receive error is followed by a growing pause instead of a busy loop.
#include <cstdint>
#include <string>
#include <thread>

#include "health/probe_settings.h"

namespace veltrane::health {

class UdpPingResponder {
 public:
  // virtualIP: the node's virtual IP when the task starts ("a.b.c.d/nn", or "" before login,
  // which listens on every address of the device).
  UdpPingResponder(ProbeSettings settings, std::string virtualIP);
  ~UdpPingResponder();  // ends the task
  UdpPingResponder(const UdpPingResponder&) = delete;
  UdpPingResponder& operator=(const UdpPingResponder&) = delete;

  // Starts UdpPingListener as a task of its own.
  void Start();

 private:
  void UdpPingListener();
  // Waits up to ms milliseconds for the socket (or the end of the task); false when ending.
  bool WaitReadable(int fd, int ms);

  const ProbeSettings settings_;
  const std::string virtual_ip_;
  const int wake_fd_;  // written once to end the task
  std::thread thread_;
};

}  // namespace veltrane::health
