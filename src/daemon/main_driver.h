#pragma once
// The main driver: initialisation, start-up of the node's tasks and the controller loop.
#include <optional>

#include "core/config.h"
#include "daemon/seams.h"
#include "util/error.h"

namespace veltrane::daemon {

// Seeds the random generator, applies `cfg` or (without one) loads the configuration file, and
// replaces the logger by one on the configured log file. Always returns no error.
Error VeltraneInit(std::optional<core::Configuration> cfg = std::nullopt);

// Processors, tunnel capacity and total memory of the host (first CPU sample included).
void calcCapacity();

// Capacity, WireGuard set-up, configuration save, background tasks, start-up script, then the
// controller loop; returns when the loop ends.
void VeltraneMain(DaemonSeams& seams);

}  // namespace veltrane::daemon
