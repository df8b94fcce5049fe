#pragma once
// SIGINT and SIGTERM as items on a queue.
//
// InstallInterruptRelay() routes the process's one subscription of the two signals
// (util/interrupts.h) to the queue it is given, as their numbers (capacity 1: a second signal
// while one is pending is dropped). The first signal ends the routing: the default actions are
// restored in the handler itself, so a second SIGINT or SIGTERM ends the process the usual way
// while the daemon shuts down. Call it again to subscribe again. Tests put signal numbers on
// the queue directly.
#include "util/chan.h"

namespace veltrane::controller {

void InstallInterruptRelay(Chan<int>& interrupts);

}  // namespace veltrane::controller
