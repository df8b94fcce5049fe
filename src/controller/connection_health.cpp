/*
 * Turns failures and successes of the controller connection into one warning. AttemptFailed notes
 * when an outage began and raises the warning with fresh times; PublishState ends the outage on
 * kEstablished. Both use failingSince_ under mu_, and neither calls the warning sink while holding
 * the lock.
 */
#include "controller/connection_health.h"

#include <ctime>

#include "health/warning_codes.h"
#include "util/format.h"

namespace veltrane::controller {
namespace {

std::string UtcClock(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

}  // namespace

ConnectionHealth::ConnectionHealth(StatePublisher& inner, health::WarningSink& warnings,
                                   std::function<std::string()> target)
    : inner_(inner), warnings_(warnings), target_(std::move(target)) {}

void ConnectionHealth::PublishState(ControllerConnectionStateEnum state) {
  // Other states leave the outage running, so passing through Establishing or Retrying does not
  // restart its ten minutes.
  if (state == kEstablished) {
    {
      std::lock_guard lock(mu_);
      failingSince_.reset();
    }
    warnings_.Clear(health::kControllerUnreachable);
  }
  inner_.PublishState(state);
}

void ConnectionHealth::PublishError(int veltraneErrorCode, const Error& underlying) {
  inner_.PublishError(veltraneErrorCode, underlying);
}

void ConnectionHealth::AttemptFailed(const std::string& why, std::chrono::milliseconds retryIn) {
  const auto now = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point since;
  {
    std::lock_guard lock(mu_);
    // Set by the first failure of an outage: with failures at 12:00:00 and 12:10:00, since stays
    // 12:00:00 and the second is raised as an error.
    if (!failingSince_) failingSince_ = now;
    since = *failingSince_;
  }
  const bool long_outage = now - since >= kUnreachableErrorAfter;
  const auto next = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(retryIn);
  health::WarningSpec w;
  w.code = std::string(health::kControllerUnreachable);
  w.severity = long_outage ? health::Severity::kError : health::Severity::kWarning;
  // The text may carry the transport's error, never a token: connection errors hold none.
  w.text = Format("controller %s unreachable since %s UTC (%s); next attempt at %s UTC", target_(), UtcClock(since),
                  why, UtcClock(next));
  w.delay = kUnreachableDelay;
  warnings_.Raise(w);
}

}  // namespace veltrane::controller
