/*
 * Exercises the registry of standing health warnings: entries are raised and cleared by code and
 * subject, become visible once their delay has passed, and are then listed and told to the log.
 * Most tests hand Snapshot a moment in the future instead of sleeping, so an hour's delay is
 * checked at once. The last two run in real time and poll the log, because the lines for a
 * warning's beginning and end are not expected to be there the moment Raise or Clear returns.
 */
#include "health/warnings.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace veltrane::health {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;

WarningSpec Spec(std::string code, std::string subject, Severity severity,
                 std::chrono::milliseconds delay = 0ms, std::string text = "text") {
  return WarningSpec{std::move(code), std::move(subject), severity, std::move(text), false, delay};
}

// Keeps the order of the snapshot, so comparing the result checks the sorting as well as the
// content.
std::vector<std::string> Codes(const std::vector<Warning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.subject.empty() ? w.code : w.code + "/" + w.subject);
  return out;
}

TEST(Warnings, ShowsOnlyAfterItsDelay) {
  Warnings registry;
  registry.Raise(Spec("slow", "", Severity::kError, std::chrono::hours(1)));
  registry.Raise(Spec("fast", "", Severity::kInfo));
  // Taken after both raises, so one hour later is certainly past the delay of "slow", which began
  // a little earlier.
  auto now = Warnings::Clock::now();
  EXPECT_EQ(Codes(registry.Snapshot(now)), std::vector<std::string>{"fast"});
  EXPECT_EQ(Codes(registry.Snapshot(now + std::chrono::hours(1))),
            (std::vector<std::string>{"slow", "fast"}));
}

// The configuration's warning_delay: every warning raised from then on waits it, the shorter
// and the longer of their own delays alike.
TEST(Warnings, AConfiguredDelayReplacesEveryWarningsOwn) {
  Warnings registry;
  registry.ReplaceDelays(2s);
  registry.Raise(Spec("slow", "", Severity::kError, std::chrono::hours(1)));
  registry.Raise(Spec("fast", "", Severity::kInfo));
  auto now = Warnings::Clock::now();
  // Even "fast", whose own delay is zero, is still hidden after 1 s; after 2 s "slow" shows too,
  // despite its own hour.
  EXPECT_TRUE(registry.Snapshot(now + 1s).empty());
  EXPECT_EQ(Codes(registry.Snapshot(now + 2s)), (std::vector<std::string>{"slow", "fast"}));
  // An empty value brings back the warnings' own delays, but only for later raises: "slow" and
  // "fast" still wait out their 2 s, so just "own" shows now.
  registry.ReplaceDelays(std::nullopt);
  registry.Raise(Spec("own", "", Severity::kInfo));
  EXPECT_EQ(Codes(registry.Snapshot(Warnings::Clock::now())), std::vector<std::string>{"own"});
}

TEST(Warnings, WorstFirstThenOldestAndOnePerSubject) {
  Warnings registry;
  registry.Raise(Spec("peer-stale", "web", Severity::kWarning));
  registry.Raise(Spec("info", "", Severity::kInfo));
  registry.Raise(Spec("peer-stale", "db", Severity::kWarning));
  registry.Raise(Spec("ufw-port-blocked", "", Severity::kError));
  registry.Raise(Spec("peer-stale", "web", Severity::kWarning));  // again: same entry
  EXPECT_EQ(Codes(registry.Snapshot()),
            (std::vector<std::string>{"ufw-port-blocked", "peer-stale/web", "peer-stale/db", "info"}));
  ASSERT_TRUE(registry.Worst());
  EXPECT_EQ(registry.Worst()->code, "ufw-port-blocked");

  // Code and subject together name the entry, so the same code stays standing for "db". Clearing
  // something never raised does nothing.
  registry.Clear("peer-stale", "web");
  registry.Clear("never-raised");
  EXPECT_EQ(Codes(registry.Snapshot()), (std::vector<std::string>{"ufw-port-blocked", "peer-stale/db", "info"}));
}

TEST(Warnings, RaisedAgainUpdatesTheTextAndKeepsItsStart) {
  Warnings registry;
  registry.Raise(Spec("controller-unreachable", "", Severity::kWarning, std::chrono::hours(1), "first"));
  auto later = Warnings::Clock::now() + std::chrono::hours(1);
  auto first = registry.Snapshot(later);
  // Raised again with no delay: still waits out the first delay, since it is the same warning.
  registry.Raise(Spec("controller-unreachable", "", Severity::kError, 0ms, "second"));
  // Text and severity are replaced at once, but the entry is still due an hour after its first
  // raise, so nothing shows yet.
  EXPECT_TRUE(registry.Snapshot().empty());
  auto second = registry.Snapshot(later);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text, "second");
  EXPECT_EQ(second[0].severity, Severity::kError);
  // The start must not move, or a cause reported over and over would push its own warning ahead of
  // itself and never show.
  EXPECT_EQ(second[0].since, first[0].since);
}

TEST(Warnings, OneLineWhenAWarningShowsAndOneWhenItClears) {
  LogCapture log;
  Warnings registry;
  std::atomic<int> changes{0};
  registry.OnChange([&] { ++changes; });

  // A blip: raised and cleared inside its delay, it is never told.
  registry.Raise(Spec("blip", "", Severity::kError, std::chrono::hours(1)));
  registry.Clear("blip");
  registry.Raise(Spec("forwarding-off", "", Severity::kError, 0ms, "IP forwarding is off"));
  // Waits until the beginning has been told before clearing; a warning cleared while still untold
  // leaves no lines, as the blip shows.
  ASSERT_TRUE(log.eventually("NOTIFY: Health warning began: forwarding-off (error): IP forwarding is off"));
  registry.Clear("forwarding-off");
  ASSERT_TRUE(log.eventually("NOTIFY: Health warning cleared: forwarding-off"));
  // Listeners run after the lines are written.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (changes.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // One change for the beginning and one for the clearing; the blip adds none.
  EXPECT_EQ(changes.load(), 2);
  EXPECT_FALSE(log.contains("blip"));
}

TEST(Warnings, ADelayedWarningIsToldWhenItsDelayEnds) {
  LogCapture log;
  Warnings registry;
  registry.Raise(Spec("peer-stale", "web", Severity::kWarning, 30ms, "no reply"));
  // Nothing touches the registry after the raise, so it must notice the end of the 30 ms by
  // itself. In the log the subject stands in square brackets after the code.
  ASSERT_TRUE(log.eventually("Health warning began: peer-stale[web] (warning): no reply"));
  EXPECT_EQ(registry.Snapshot().size(), 1u);
}

}  // namespace
}  // namespace veltrane::health
