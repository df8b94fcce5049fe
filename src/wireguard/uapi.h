#pragma once
// The body of the UAPI text protocol (key=value lines) against the configuration model:
// parsing a "set=1" request into a change set and writing a "get=1" answer from a state.
// The socket, the request line and the "errno=N" trailer belong to the UAPI server.
#include <string>
#include <string_view>

#include "wireguard/config.h"
#include "wireguard/status.h"

namespace veltrane::wg {

// Parses the lines after "set=1", up to an empty line or the end of text. On failure the
// status carries the errno to answer with (EINVAL for unknown keys and bad values).
Status ParseUapiSet(std::string_view body, DeviceConfig* out);

// Writes the lines that answer "get=1", without the errno trailer.
std::string FormatUapiGet(const DeviceState& state);

}  // namespace veltrane::wg
