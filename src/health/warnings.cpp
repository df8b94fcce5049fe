/*
 * Standing warnings live in a map that callers change and one task watches. Raise and Clear only
 * edit the state under mu_ and wake the task; Run decides when a delay has passed, then writes the
 * log lines and calls the listeners with the lock released. pending_ carries the lines still to be
 * written, from Clear and from Run's own scan. Snapshot and Worst work from the raise times, so
 * readers do not depend on how far the task has got.
 */
#include "health/warnings.h"

#include <algorithm>

#include "logging/logger.h"

namespace veltrane::health {
namespace {

// "code" or "code[subject]", as the log lines name a warning.
std::string Name(const Warning& w) {
  return w.subject.empty() ? w.code : w.code + "[" + w.subject + "]";
}

// Texts and subjects may come from the controller (a peer name, a refusal): one bounded line.
std::string OneBoundedLine(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  for (char& c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters,
    // blanking UTF-8 text; the cast prevents that.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = ' ';
  }
  return text;
}

constexpr std::size_t kSubjectLimit = 128;
constexpr std::size_t kTextLimit = 512;

}  // namespace

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::kError: return "error";
    case Severity::kWarning: return "warning";
    case Severity::kInfo: return "info";
  }
  return "warning";
}

Warnings::Warnings() : task_([this](std::stop_token stop) { Run(stop); }) {}

Warnings::~Warnings() {
  // The stop token ends the task's wait. The join happens when task_ is destroyed, ahead of the
  // members it uses; lines still pending when the task sees the stop are not written.
  task_.request_stop();
  wake_.notify_all();
}

Warning Warnings::Shown(const Entry& e) {
  return Warning{e.spec.code, e.spec.subject, e.spec.severity, e.spec.text, e.spec.cutsConnectivity,
                 e.since};
}

void Warnings::Raise(const WarningSpec& raised) {
  WarningSpec warning = raised;
  // The subject is cleaned before the key is built from it, and outside the lock to keep the
  // locked part short.
  warning.subject = OneBoundedLine(std::move(warning.subject), kSubjectLimit);
  warning.text = OneBoundedLine(std::move(warning.text), kTextLimit);
  {
    std::lock_guard lock(mu_);
    if (delayOverride_) warning.delay = *delayOverride_;
    Key key{warning.code, warning.subject};
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      // Two clocks are kept: the steady one measures the delay, unaffected by changes of the
      // system time, and the system one is the start time shown to the operator.
      entries_.emplace(std::move(key), Entry{warning, Clock::now(), std::chrono::system_clock::now()});
    } else {
      // A warning raised again keeps its start, its delay and whether it has shown.
      auto delay = it->second.spec.delay;
      it->second.spec = warning;
      it->second.spec.delay = delay;
    }
  }
  wake_.notify_all();
}

void Warnings::ReplaceDelays(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(mu_);
  delayOverride_ = delay;
}

void Warnings::Clear(std::string_view code, std::string_view subject) {
  {
    std::lock_guard lock(mu_);
    // The subject gets the same cleaning as in Raise; otherwise a long one, or one with control
    // characters, would not match its stored key.
    auto it = entries_.find(Key{std::string(code), OneBoundedLine(std::string(subject), kSubjectLimit)});
    if (it == entries_.end()) return;
    // A warning cleared before its "began" line was queued gets no "cleared" line either.
    if (it->second.announced) pending_.push_back({false, Shown(it->second)});
    entries_.erase(it);
  }
  wake_.notify_all();
}

std::vector<Warning> Warnings::Snapshot(Clock::time_point now) const {
  std::vector<Warning> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : entries_) {
      // Tests the elapsed time and not the announced flag: a warning with a 5000 ms delay appears
      // from 5 s after it was raised, even if the task has not yet written its line.
      if (now - e.raisedAt >= e.spec.delay) out.push_back(Shown(e));
    }
  }
  // Severity values run from worst to mildest, so the smaller sorts first. Warnings equal in
  // severity and start time keep the map's order, by code and then subject.
  std::stable_sort(out.begin(), out.end(), [](const Warning& a, const Warning& b) {
    if (a.severity != b.severity) return a.severity < b.severity;
    return a.since < b.since;
  });
  return out;
}

std::optional<Warning> Warnings::Worst() const {
  auto all = Snapshot();
  if (all.empty()) return std::nullopt;
  return all.front();
}

void Warnings::OnChange(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void Warnings::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Warnings whose delay has passed show now; the earliest one still waiting sets the wake-up.
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [key, e] : entries_) {
      if (e.announced) continue;
      auto due = e.raisedAt + e.spec.delay;
      if (due <= now) {
        // The flag is set and the line queued under the same lock, so a Clear that follows queues
        // its line behind this one.
        e.announced = true;
        pending_.push_back({true, Shown(e)});
      } else if (!next || due < *next) {
        next = due;
      }
    }
    if (!pending_.empty()) {
      auto lines = std::move(pending_);
      // A moved-from vector has unspecified contents, so it is emptied explicitly before reuse.
      pending_.clear();
      // Copied so that the calls run without mu_: a listener that asks for a Snapshot would
      // otherwise deadlock. Each listener is called once per batch, not once per line.
      auto listeners = listeners_;
      lock.unlock();
      for (const auto& a : lines) {
        if (a.began) {
          logging::Notifyf("Health warning began: %s (%s): %s\n", Name(a.warning),
                           SeverityName(a.warning.severity), a.warning.text);
        } else {
          logging::Notifyf("Health warning cleared: %s\n", Name(a.warning));
        }
      }
      for (const auto& l : listeners) l();
      lock.lock();
      continue;  // look again: something may have been raised or cleared meanwhile
    }
    // Ends the wait early only for a queued line or a warning due before the planned wake-up. With
    // the next one due in 30 s, a new warning with a 5 s delay wakes the task, while one with a 60
    // s delay lets it sleep on.
    auto ready = [this, &next] {
      if (!pending_.empty()) return true;
      for (const auto& [key, e] : entries_) {
        if (!e.announced && (!next || e.raisedAt + e.spec.delay < *next)) return true;
      }
      return false;
    };
    if (next) {
      // If the warning that set this time has been cleared meanwhile, the task just wakes, finds
      // nothing due and plans anew.
      wake_.wait_until(lock, stop, *next, ready);
    } else {
      wake_.wait(lock, stop, ready);
    }
  }
}

}  // namespace veltrane::health
