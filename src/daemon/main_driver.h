#pragma once
// The main driver's steps outside the composition root (daemon/node.h runs the sequence).
#include <optional>

#include "core/config.h"
#include "util/error.h"

namespace veltrane::daemon {

// Seeds the random generator, applies `cfg` or (without one) loads the configuration file, and
// replaces the logger by one on the configured log file. Always returns no error.
Error VeltraneInit(std::optional<core::Configuration> cfg = std::nullopt);

// Processors, tunnel capacity and total memory of the host (first CPU sample included).
void calcCapacity();

}  // namespace veltrane::daemon
