#pragma once
// The process-wide notification queues and the task that drains them.
//
//   queue                                  item                         capacity
//   logging::LogNotifyChannel()            log text                     0 (hand-over)
//   ClientStatusNotification()             shared_ptr<ApiStatus>        0
//   ClientReadyNotification()              bool                         0
//   VeltraneErrorNotification()            shared_ptr<VeltraneError>    1, no consumer in the daemon
//   ControllerConnectionStateNotification() state number               1, no consumer in the daemon
//   ClientStatusTexts()                    client status text           8, read by the service
//                                                                          notifier under systemd
//
// Producers on the queues that may have no consumer must only ever try_send.
#include <memory>
#include <stop_token>
#include <string>

#include "core/api_records.h"
#include "core/veltrane_error.h"
#include "util/chan.h"

namespace veltrane::core {

Chan<std::shared_ptr<ApiStatus>>& ClientStatusNotification();
Chan<bool>& ClientReadyNotification();

// The controller-peer wait is armed on the receive task, before its own task starts, and
// disarmed when it ends. A ClientReady that the receive task handles while a wait is armed but
// its task is not yet blocked on the queue is then still handed to it (OfferClientReady waits a
// short while for it); with no wait armed the notice is dropped at once.
void ArmClientReadyWait();
void DisarmClientReadyWait();
// Hands a ClientReady to the armed wait; false when none took it.
bool OfferClientReady();
Chan<std::shared_ptr<VeltraneError>>& VeltraneErrorNotification();
Chan<int>& ControllerConnectionStateNotification();
// Every text that ChangeStatus sets, for the service manager's status line; dropped when full.
Chan<std::string>& ClientStatusTexts();

// The notification task: drains the log and client status queues. Starts log hand-over first.
// (A gateway's peer status reports go from the peer table straight to the controller sender.)
// Runs until `stop` is requested (the daemon never requests it).
void handleNotifications(std::stop_token stop = {});

}  // namespace veltrane::core
