#include "core/notifications.h"

#include <atomic>
#include <chrono>

#include "logging/logger.h"

namespace veltrane::core {

using namespace std::chrono_literals;

Chan<std::shared_ptr<ApiStatus>>& ClientStatusNotification() {
  static Chan<std::shared_ptr<ApiStatus>> ch(0);
  return ch;
}
Chan<bool>& ClientReadyNotification() {
  static Chan<bool> ch(0);
  return ch;
}

namespace {
std::atomic<int> g_client_ready_waits{0};  // armed controller-peer waits
// How long a ClientReady is offered to an armed wait whose task has not reached the queue yet.
constexpr std::chrono::milliseconds kArmedHandOverLimit{1000};
}  // namespace

void ArmClientReadyWait() { g_client_ready_waits.fetch_add(1); }
void DisarmClientReadyWait() { g_client_ready_waits.fetch_sub(1); }

bool OfferClientReady() {
  if (ClientReadyNotification().try_send(true)) return true;
  if (g_client_ready_waits.load() <= 0) return false;
  return ClientReadyNotification().send_for(true, kArmedHandOverLimit);
}
Chan<std::shared_ptr<VeltraneError>>& VeltraneErrorNotification() {
  static Chan<std::shared_ptr<VeltraneError>> ch(1);
  return ch;
}
Chan<std::string>& ClientStatusTexts() {
  static Chan<std::string> ch(8);
  return ch;
}
Chan<int>& ControllerConnectionStateNotification() {
  static Chan<int> ch(1);
  return ch;
}

void handleNotifications(std::stop_token stop) {
  logging::StartLogNotify();
  Select sel;
  sel.on(logging::LogNotifyChannel(), [](std::optional<std::string>) {})
      .on(ClientStatusNotification(), [](std::optional<std::shared_ptr<ApiStatus>>) {});
  // The deadline only lets a test stop the task; the daemon's runs for the whole process.
  while (!stop.stop_requested()) sel.wait_for(200ms);
  logging::StopLogNotify();
}

}  // namespace veltrane::core
