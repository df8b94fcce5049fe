#pragma once
// The module's background tasks (stale-peer cleaner, controller-peer wait, probes of the
// controller peer). The daemon never stops them: the process abandons whatever still runs when
// it ends, so the group is never destroyed. Tests stop and join them between cases.
#include <functional>
#include <stop_token>

namespace veltrane::tunnels {

// Runs task on a new thread of the group; the task should return soon after stop is requested.
void StartTask(std::function<void(std::stop_token)> task);
// Requests stop of every task and waits for all of them (tests).
void StopTasksForTests();

}  // namespace veltrane::tunnels
