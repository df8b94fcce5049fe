#include "controller/outage_grace.h"

#include <ctime>

#include "health/warning_codes.h"
#include "logging/logger.h"

namespace veltrane::controller {
namespace {

constexpr std::string_view kWarningCode = health::kControllerOutageGrace;
// How often the warning's time left is brought up to date.
constexpr std::chrono::seconds kWarningRefresh{10};

std::int64_t SecondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

std::string OutageTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0) return "?";
  return buf;
}

OutageGrace::OutageGrace(OutageGraceHooks hooks, core::ClientData& clientData, health::WarningSink& warnings)
    : hooks_(std::move(hooks)),
      clientData_(clientData),
      warnings_(warnings),
      task_([this](std::stop_token st) { Run(st); }) {}

OutageGrace::~OutageGrace() {
  task_.request_stop();
  wake_.notify_all();
}

bool OutageGrace::ControllerUnreachable(const ConnectionOutcome& out) {
  if (!out.error || out.error->code == kWsStateRefused) return false;
  const std::chrono::seconds grace = hooks_.grace();
  if (grace <= std::chrono::seconds::zero()) return out.recoverable;
  bool startFromSaved = false;
  {
    std::lock_guard lk(mu_);
    startFromSaved = !loggedIn_ && !triedSaved_ && out.dialFailed;
    triedSaved_ = triedSaved_ || startFromSaved;
  }
  // Both run outside the lock: they configure peers and write files.
  if (startFromSaved) hooks_.startFromSavedState();
  if (out.error->code == kWsReceiverClosed && hooks_.connectionLost) hooks_.connectionLost();

  const int code = out.error->code;
  if (code != kWsNameNotResolved && code != kWsConnectionRefused) return out.recoverable;
  const core::TimePoint heard = hooks_.lastHeard();
  const Clock::time_point now = Clock::now();
  if (!hooks_.hasPeers() || heard == core::TimePoint{}) return false;
  const Clock::time_point until = heard + grace;
  std::unique_lock lk(mu_);
  if (now >= until) {
    if (holding_) return false;  // the task ends it
    logging::Errorf("Controller unreachable since %s: the last policy is older than the grace of %d seconds\n",
                    OutageTimeText(heard), grace.count());
    return false;
  }
  if (!holding_) {
    holding_ = true;
    since_ = heard;
    until_ = until;
    const std::string status = Format("Controller unreachable since %s; running on the last policy until %s",
                                      OutageTimeText(since_), OutageTimeText(until_));
    logging::Notifyf("%s\n", status);
    RaiseWarning(now);
    wake_.notify_all();
    lk.unlock();  // the status change waits for the notification task
    clientData_.ChangeStatus(status);
  }
  return true;
}

void OutageGrace::ControllerBack() {
  std::lock_guard lk(mu_);
  loggedIn_ = true;
  if (!holding_) return;
  holding_ = false;
  logging::Notifyf("Controller reachable again after %d seconds on the last policy\n",
                   SecondsBetween(since_, Clock::now()));
  warnings_.Clear(kWarningCode);
  wake_.notify_all();
}

std::optional<std::chrono::seconds> OutageGrace::TimeLeft() const {
  std::lock_guard lk(mu_);
  if (!holding_) return std::nullopt;
  return std::chrono::seconds(SecondsBetween(Clock::now(), until_));
}

void OutageGrace::RaiseWarning(Clock::time_point now) {
  health::WarningSpec w;
  w.code = std::string(kWarningCode);
  w.severity = health::Severity::kWarning;
  w.text = Format("Controller unreachable since %s; running on the last policy until %s (%d s left)",
                  OutageTimeText(since_), OutageTimeText(until_), SecondsBetween(now, until_));
  warnings_.Raise(w);
}

void OutageGrace::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    if (!holding_) {
      wake_.wait(lk, stop, [&] { return holding_; });
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= until_) {
      holding_ = false;
      logging::Errorf("Controller unreachable since %s: the grace on the last policy ran out at %s; ending all peers\n",
                      OutageTimeText(since_), OutageTimeText(until_));
      warnings_.Clear(kWarningCode);
      lk.unlock();
      if (hooks_.stop) hooks_.stop();
      lk.lock();
      continue;
    }
    RaiseWarning(now);
    const Clock::time_point until = until_;
    wake_.wait_until(lk, stop, std::min(until, now + kWarningRefresh), [&] { return !holding_ || until_ != until; });
  }
}

}  // namespace veltrane::controller
