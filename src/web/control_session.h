#pragma once
// One accepted, authorised connection of the control socket: reads the request line, then runs
// the capture or writes the bundle, in frames (web/control_frames.h).
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "web/control_node.h"
#include "web/control_socket.h"

namespace veltrane::web {

struct ControlRequest {
  std::string command;  // "capture" or "bundle"
  CaptureRequest capture;
  bool anonymize = false;
};

// Parses and bounds the request line; nullopt with the reason in *error otherwise.
std::optional<ControlRequest> ParseControlRequest(std::string_view line, std::string* error);

// Serves the connection fd to its end (the caller closes it). stopping: set when the daemon
// shuts down; a capture then ends at its next poll.
void ServeControlConnection(int fd, ControlNode& node, const ControlSocketOptions& options,
                            const std::atomic<bool>& stopping);

}  // namespace veltrane::web
